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
#include "utils/guarded.hpp"
#include "utils/result.hpp"

namespace pelmo::services::download_manager {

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

// Where a download's finished file goes: `home`, the folder that holds the run's private folder
// and receives the file, and the output template relative to it. The template's folders before
// its first field belong to home (".." steps folded in), so an absolute template or one that goes
// up still has yt-dlp work in a private folder inside home; a ".." after a field is refused.
struct OutputPlan {
    std::filesystem::path home;
    std::string template_in_home;
};
Result<OutputPlan> plan_output(const std::string& download_dir, const std::string& filename_template);

// The file in the private folder where yt-dlp records the finished file's path.
inline constexpr std::string_view kRecordName = ".qorva-pelmo-record";

// Argument list after the program, in its fixed order, for a yt-dlp that runs in the private folder.
std::vector<std::string> download_arguments(const DownloadRequest& request, const OutputPlan& plan);
std::vector<std::string> format_arguments(std::string_view format, std::string_view quality);

// One output line (trailing white space already removed) of stream "stdout" or "stderr": a
// "download-log" event, then the first matching rule of the grammar. Printed lines give progress,
// stages and the log only; no path yt-dlp prints is acted on.
void process_output_line(std::string_view line, std::string_view stream, const std::string& task_id,
                         app::AppHandle& app);

// yt-dlp's working folder when none is given. Empty when unknown.
std::filesystem::path ytdlp_working_folder();

// The newest regular file of the open folder `dir_fd` (one level deep) whose name holds the link's
// video key, else the newest media file; nothing when neither exists. Only a file can be a
// download, and `skip` names a file of our own. The answer is the entry's name.
std::optional<std::string> resolve_newest_file(int dir_fd, std::string_view url, std::string_view skip = {});
// The same among `names`, the folder's entries already listed.
std::optional<std::string> newest_of_entries(int dir_fd, std::vector<std::string> names, std::string_view url,
                                             std::string_view skip = {});

}  // namespace pelmo::services::download_manager
