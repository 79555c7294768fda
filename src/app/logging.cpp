/*
 * Turns each log call into one finished text line and leaves the disk to a detached writer thread.
 * A call passes the level filter of spdlog's default logger and reaches the sink, which formats
 * the line on the calling thread and queues it under a mutex. The writer takes lines in order and
 * appends them to a file per UTC day. silence comes first, then install swaps in the real sink;
 * flush watches the same queue state to learn when the writer has caught up.
 */
#include "app/logging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include "utils/files.hpp"
#include "utils/text.hpp"

namespace pelmo::log {
namespace {

constexpr const char* kLoggerName = "qorva_pelmo_lib";

// Names are padded to five characters so that messages line up; critical has no name of its own
// and reads ERROR.
std::string_view level_field(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return "TRACE";
        case spdlog::level::debug: return "DEBUG";
        case spdlog::level::info: return " INFO";
        case spdlog::level::warn: return " WARN";
        default: return "ERROR";
    }
}

// Shared by the sink and its writer thread; never freed, since the writer outlives everything.
struct WriterQueue {
    std::filesystem::path dir;
    // Guards `lines` and `writing`; `dir` is set before the writer starts and not changed after.
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::string> lines;
    bool writing = false;  // a line taken from `lines` is being written
    std::condition_variable written;
};

// The installed writer's queue, for flush; null until install.
std::atomic<WriterQueue*> installed{nullptr};

void write_lines(WriterQueue* queue) {
    std::string open_date;
    int fd = -1;
    for (;;) {
        std::string line;
        {
            std::unique_lock lock(queue->mutex);
            queue->writing = false;
            // Reached after each line, even one that could not be written, so a waiting flush is
            // not held up by a failing disk.
            if (queue->lines.empty()) queue->written.notify_all();
            queue->ready.wait(lock, [&] { return !queue->lines.empty(); });
            line = std::move(queue->lines.front());
            queue->lines.pop_front();
            // Set under the same lock as the pop, so flush cannot see an empty queue while the
            // last line is still unwritten.
            queue->writing = true;
        }
        // The line starts with its UTC date: it picks the day's file.
        const std::string date = line.substr(0, 10);
        // A failed open leaves fd at -1, so the next line tries again even on the same date.
        if (date != open_date || fd < 0) {
            if (fd >= 0) ::close(fd);
            const auto path = queue->dir / ("app.log." + date);
            fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
            open_date = date;
        }
        if (fd < 0) continue;
        (void)files::write_all(fd, line);  // a line the disk refuses is lost: nowhere to report it
    }
}

class QueueSink final : public spdlog::sinks::sink {
public:
    explicit QueueSink(WriterQueue* queue) : queue_(queue) {}

    void log(const spdlog::details::log_msg& msg) override {
        // Formatted before the lock is taken, so callers hold it only for the push.
        std::string line = format_line(msg.time, level_field(msg.level),
                                       std::string_view(msg.payload.data(), msg.payload.size()));
        {
            std::lock_guard lock(queue_->mutex);
            if (queue_->lines.size() >= kQueueCapacity) return;  // full: drop, never wait
            queue_->lines.push_back(std::move(line));
        }
        queue_->ready.notify_one();
    }
    void flush() override {}
    // The layout is fixed by format_line, so spdlog's patterns and formatters are ignored.
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

private:
    WriterQueue* queue_;
};

void emit(spdlog::level::level_enum level, std::string_view message) {
    // Passed as a finished string, not as a format, so braces in a message stay as they are.
    spdlog::default_logger_raw()->log(level, spdlog::string_view_t(message.data(), message.size()));
}

}  // namespace

std::string format_line(std::chrono::system_clock::time_point time, std::string_view level5, std::string_view message) {
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
    auto secs = static_cast<std::time_t>(micros / 1000000);
    auto frac = micros % 1000000;
    // Division rounds toward zero, so times before 1970 need a borrow: -1 microsecond gives 0 and
    // -1, which become second -1 and fraction 999999.
    if (frac < 0) {
        frac += 1000000;
        --secs;
    }
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(frac));
    std::string line;
    line.reserve(40 + message.size());
    line += stamp;
    line += ' ';
    line += level5;
    line += ' ';
    // Messages carry text from outside (links, titles, tool output): escaped, no message can end
    // its line early or forge the next one.
    line += text::escape_controls(message);
    line += '\n';
    return line;
}

void silence() {
    auto logger = std::make_shared<spdlog::logger>(kLoggerName);
    logger->set_level(spdlog::level::off);
    spdlog::drop(kLoggerName);
    spdlog::set_default_logger(std::move(logger));
}

void install(const std::filesystem::path& logs_dir) {
    auto* queue = new WriterQueue{logs_dir, {}, {}, {}, false, {}};
    std::thread(write_lines, queue).detach();
    installed = queue;
    auto logger = std::make_shared<spdlog::logger>(kLoggerName, std::make_shared<QueueSink>(queue));
    logger->set_level(spdlog::level::info);
    spdlog::drop(kLoggerName);
    spdlog::set_default_logger(logger);
    // Comes after the logger is registered and set to info, so that levels from the environment
    // win.
    spdlog::cfg::load_env_levels();
}

void flush(std::chrono::steady_clock::time_point deadline) {
    // Null before install: nothing is queued, so there is nothing to wait for.
    WriterQueue* queue = installed;
    if (!queue) return;
    std::unique_lock lock(queue->mutex);
    (void)queue->written.wait_until(lock, deadline, [&] { return queue->lines.empty() && !queue->writing; });
}

void debug(std::string_view message) { emit(spdlog::level::debug, message); }
void info(std::string_view message) { emit(spdlog::level::info, message); }
void warn(std::string_view message) { emit(spdlog::level::warn, message); }
void error(std::string_view message) { emit(spdlog::level::err, message); }

}  // namespace pelmo::log
