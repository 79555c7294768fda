#pragma once
// The tools folder: provides yt-dlp and ffmpeg there, probes them, writes tools.json.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "app/app_handle.hpp"
#include "models/tool_state.hpp"

namespace pelmo::services::tool_manager {

// Every change of the tools folder (bootstrap copies, installs, yt-dlp replacement) runs under this
// one process-wide lock, so two runs never share yt-dlp.tmp, yt-dlp.bak or a half-written tool.
std::unique_lock<std::mutex> lock_tools_folder();

// Removes the temporary files that killed writers left in the tools folder; answers how many.
int remove_leftovers(const app::AppHandle& app);

// A version check answers in a moment; a tool that hangs or floods must not hold its caller.
inline constexpr std::chrono::seconds kCheckTimeLimit{30};
inline constexpr std::size_t kCheckOutputLimit = 1024 * 1024;
inline constexpr std::size_t kCheckErrorKept = 64 * 1024;

// What a caller does with a fresh status while the tools folder is still held: the status it keeps
// then matches the tools.json of the same run, however runs overlap. Its error is the bootstrap's.
// Lock order: the tools folder before the tool status; nothing holds the status while it waits
// for the folder.
using KeepStatus = std::function<Status(const models::ToolStatus&)>;

// `time_limit` bounds each version check (a test shortens it).
Result<models::ToolStatus> bootstrap_tools(const app::AppHandle& app, const KeepStatus& keep = {},
                                           std::chrono::seconds time_limit = kCheckTimeLimit);

// Copies the shipped tool to `dest` unless something answers to `dest` already.
Status ensure_bundled_tool(const app::AppHandle& app, const std::string& name, const std::filesystem::path& dest);
// Copies the first shipped candidate into a new file that replaces `dest` (a link there too) and
// makes it 0755.
Status copy_bundled_tool(const app::AppHandle& app, const std::string& name, const std::filesystem::path& dest);

// How one tool tells its version.
struct VersionQuery {
    const char* tool;      // the name its failures give
    const char* arg;
    bool first_line_only;  // the version is the first line of the output
};
inline constexpr VersionQuery kYtdlpVersion{"yt-dlp", "--version", false};
inline constexpr VersionQuery kFfmpegVersion{"ffmpeg", "-version", true};

// `--version`: the trimmed standard output, or the trimmed standard error of a failed run.
Result<std::string> get_ytdlp_version(const std::filesystem::path& path,
                                      std::chrono::seconds time_limit = kCheckTimeLimit);
// `-version`: the trimmed first line of standard output, or the trimmed standard error.
Result<std::string> get_ffmpeg_version(const std::filesystem::path& path,
                                       std::chrono::seconds time_limit = kCheckTimeLimit);

// Runs `program query.arg` within the bounds above and takes the answer as the two checks above
// do: a start failure is `launch_prefix` + the system's text; exit 0 gives the trimmed output (only
// its first line when the query says so); a run stopped at a bound names the bound; any other end
// gives the trimmed standard error.
Result<std::string> probe_version(const std::filesystem::path& program, const VersionQuery& query,
                                  std::string_view launch_prefix, std::chrono::seconds time_limit = kCheckTimeLimit);

}  // namespace pelmo::services::tool_manager
