#pragma once
// The tools folder: provides yt-dlp and ffmpeg there, probes them, writes tools.json.
#include <filesystem>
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

Result<models::ToolStatus> bootstrap_tools(const app::AppHandle& app);

// Copies the shipped tool to `dest` unless something answers to `dest` already.
Status ensure_bundled_tool(const app::AppHandle& app, const std::string& name, const std::filesystem::path& dest);
// Copies the first shipped candidate into a new file that replaces `dest` (a link there too) and
// makes it 0755.
Status copy_bundled_tool(const app::AppHandle& app, const std::string& name, const std::filesystem::path& dest);

// `--version`: the trimmed standard output, or the trimmed standard error of a failed run.
Result<std::string> get_ytdlp_version(const std::filesystem::path& path);
// `-version`: the trimmed first line of standard output, or the trimmed standard error.
Result<std::string> get_ffmpeg_version(const std::filesystem::path& path);

// Runs `program arg` and takes the answer as the two probes above do: a start failure is
// `launch_prefix` + the system's text; exit 0 gives the trimmed output (only its first line when
// `first_line_only`); any other end gives the trimmed standard error.
Result<std::string> probe_version(const std::filesystem::path& program, const char* arg, std::string_view launch_prefix,
                                  bool first_line_only);

}  // namespace pelmo::services::tool_manager
