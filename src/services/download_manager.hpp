#pragma once
// The download engine: the queue worker, one download run by yt-dlp, and the reading of
// yt-dlp's output into progress events and the result file.
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.hpp"
#include "app/app_state.hpp"
#include "services/download_folder.hpp"
#include "utils/guarded.hpp"

namespace pelmo::services::download_manager {

// The last file yt-dlp named in one download (its destination, the merger's output, the extracted
// audio or a file already there), absolute; shared by the download's two stream readers.
using LastDestination = std::shared_ptr<Guarded<std::optional<std::filesystem::path>>>;

// What the worker keeps from the start of the queue; settings changed later do not reach it.
struct WorkerContext {
    app::AppHandle* app = nullptr;  // lives for the whole run
    std::string download_dir;
    std::string filename_template;
    std::string tools_dir;
    std::shared_ptr<app::Queue> queue;
    std::shared_ptr<std::atomic<bool>> cancel_flag;
    std::shared_ptr<Guarded<bool>> queue_running;
};

struct DownloadRequest {
    std::string task_id;
    std::string url;  // as stored, not trimmed
    std::string format;
    std::string quality;
    std::string download_dir;
    std::string filename_template;
    std::string tools_dir;
};

// Thread body: takes the waiting items one after another until none waits.
void queue_worker(WorkerContext context);

// Runs yt-dlp for one item: the path of the finished file, or the error text.
Result<std::filesystem::path> download_item(app::AppHandle& app, const DownloadRequest& request,
                                            const std::atomic<bool>& cancel_flag);

// Argument list after the program, in its fixed order.
std::vector<std::string> download_arguments(const DownloadRequest& request);
std::vector<std::string> format_arguments(std::string_view format, std::string_view quality);
// Download folder joined with the file-name template by the path rules, as text.
std::string output_template(const std::string& download_dir, const std::string& filename_template);
// The extension of the audio that yt-dlp extracts for `format` (".mp3"); nothing when it extracts none.
std::optional<std::string> extracted_audio_extension(std::string_view format);

// One output line (trailing white space already removed) of stream "stdout" or "stderr":
// a "download-log" event, then the first matching rule of the grammar; a line that names the file
// yt-dlp writes or keeps also updates `last_destination` when `folder` claims that file.
void process_output_line(std::string_view line, std::string_view stream, const std::string& task_id,
                         app::AppHandle& app, const LastDestination& last_destination, const DownloadFolder& folder);

// The newest entry of the download folder whose name holds the link's video key, else the newest
// media file; nothing when neither exists.
std::optional<std::filesystem::path> resolve_newest_file(const std::string& download_dir, std::string_view url);

}  // namespace pelmo::services::download_manager
