#pragma once
// The daily UTC log file behind a lossy background writer, and the calls every module logs with.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace pelmo::log {

// Lines go nowhere until `install` runs; called first thing by every process entry.
void silence();

// Starts the writer for `logs_dir`/app.log.YYYY-MM-DD and installs it for the whole process,
// behind the level filter (SPDLOG_LEVEL when it holds valid directives, else info).
void install(const std::filesystem::path& logs_dir);

// Waits until the lines logged so far have been written, or until `deadline`.
void flush(std::chrono::steady_clock::time_point deadline);

void debug(std::string_view message);
void info(std::string_view message);
void warn(std::string_view message);
void error(std::string_view message);

// "2026-03-09T10:11:12.123456Z  INFO App starting\n"; control characters in the message are escaped
// (text::escape_controls), so every message is one line.
std::string format_line(std::chrono::system_clock::time_point time, std::string_view level5, std::string_view message);

inline constexpr std::size_t kQueueCapacity = 128000;

}  // namespace pelmo::log
