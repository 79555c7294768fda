// The queue worker and the run of one download.
#include "services/download_manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <mutex>
#include <system_error>
#include <thread>

#include "app/logging.hpp"
#include "services/download_private_folder.hpp"
#include "services/download_record.hpp"
#include "services/download_running.hpp"
#include "services/download_working_folder.hpp"
#include "services/ytdlp.hpp"
#include "utils/child_process.hpp"
#include "utils/files.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"
#include "utils/tree_removal.hpp"

namespace pelmo::services::download_manager {

namespace {

using models::QueueStatus;

// How often the standard-error loop looks at the cancel flag, whatever yt-dlp prints there.
constexpr int kCancelPollMs = 100;

// Where one download's output lines go, from either stream.
struct Output {
    app::AppHandle& app;
    std::string task_id;

    // process_output_line trims the line itself, so the trailing white space is left to it.
    void handle(const std::string& raw, std::string_view stream) const {
        process_output_line(text::decode_lossy(raw), stream, task_id, app);
    }
};

void consume_stream(process::LineReader& reader, std::string_view stream, const Output& output) {
    std::string raw;
    while (reader.read_line(raw) == process::LineReader::Status::line) output.handle(raw, stream);
}

bool cancel_requested(const std::atomic<bool>& cancel_flag) { return cancel_flag.load(std::memory_order_relaxed); }

// yt-dlp's group is gone: what it left unfinished goes with the private folder, after the answer.
Result<std::filesystem::path> canceled(const std::string& url, const std::shared_ptr<PrivateFolder>& folder) {
    discard_in_background(folder);
    log::info("Download cancelled: " + url);
    return make_error("Download đã bị huỷ.");
}

Result<std::filesystem::path> stop(process::Child& child, const std::string& url,
                                   const std::shared_ptr<PrivateFolder>& folder) {
    child.kill();
    (void)child.wait();
    return canceled(url, folder);
}

Result<std::filesystem::path> failed(std::string text, PrivateFolder& folder) {
    discard(folder);
    return make_error(std::move(text));
}

// The finished file inside the private folder: the one yt-dlp recorded, else the newest-file guess
// in its working folder (open as `working_fd`, at `working` in the private folder); nothing when
// the run left none. The error when that folder cannot be listed (no descriptor for it at the limit
// of open files): the file may be there all the same.
Result<std::optional<FinishedFile>> finished_file(const PrivateFolder& folder, int working_fd,
                                                  const std::filesystem::path& working, std::string_view url) {
    if (auto recorded = recorded_finished_file(folder.fd(), folder.real_path())) return recorded;
    auto names = files::entry_names(working_fd);
    if (!names) return make_error(names.error());
    if (auto newest = newest_of_entries(working_fd, std::move(*names), url, kRecordName))
        return std::optional(FinishedFile{working / *newest, std::filesystem::path(*newest), {}});
    return std::optional<FinishedFile>();
}

// Moves the run's finished file into the download folder, never over another file, and never
// throws it away.
Result<std::filesystem::path> take_result(PrivateFolder& folder, int working_fd, const std::filesystem::path& working,
                                          const std::string& url) {
    const auto found = finished_file(folder, working_fd, working, url);
    if (!found) {
        const std::string kept = folder.keep({});
        log::error("Cannot look for the finished download of " + url + ": " + found.error() + "; " + kept);
        return make_error("Không thể tìm file đã tải: " + found.error() + "; " + kept);
    }
    const auto& finished = *found;
    if (!finished) {
        log::error("Output file not found for: " + url);
        return make_error("Không tìm thấy file đã tải.");
    }
    const std::filesystem::path place = folder.home() / finished->place;
    auto moved = folder.move_out(*finished);
    if (!moved) {
        log::error("Cannot move the finished download to " + paths::quoted(place) + ": " + moved.error());
        return make_error("Không thể chuyển file đã tải vào " + paths::quoted(place) + ": " + moved.error());
    }
    if (!moved->reason.empty())
        log::warn("The download is kept as " + paths::quoted(moved->path) + ": it cannot go to " + paths::quoted(place) +
                  ": " + moved->reason);
    else if (moved->path.filename() != finished->place.filename())
        log::info("The download is kept as " + paths::quoted(moved->path) + ": " + paths::quoted(place) + " exists already");
    return moved->path;
}

// Says once which layers keep yt-dlp inside its private folder.
void log_confinement() {
    static std::once_flag once;
    std::call_once(once, [] {
        const auto& confinement = process::write_confinement();
        if (confinement.available)
            log::info("yt-dlp's writes are confined to its private folder by Landlock (ABI " +
                      std::to_string(confinement.abi) + ") and by its working folder");
        else
            log::warn("Landlock is not available (" + confinement.why_not +
                      "): yt-dlp's writes are kept in its private folder by its working folder alone");
    });
}

models::QueueItem* find_item(std::vector<models::QueueItem>& items, const std::string& id) {
    for (auto& item : items)
        if (item.id == id) return &item;
    return nullptr;
}

}  // namespace

Result<std::filesystem::path> download_item(app::AppHandle& app, const DownloadRequest& request,
                                            const std::atomic<bool>& cancel_flag) {
    const auto plan = plan_output(request.download_dir, request.filename_template);
    if (!plan) return make_error(plan.error());
    // yt-dlp runs in its private folder: the paths it is given from our side must not depend on our
    // working folder.
    std::error_code ec;
    DownloadRequest absolute = request;
    if (auto tools = std::filesystem::absolute(request.tools_dir, ec); !ec) absolute.tools_dir = tools.string();

    // Known before its folder is made, so the end of the application finds it whenever it comes.
    const auto running = RunningDownload::begin();
    if (!running) return make_error("The application is quitting");
    auto created = PrivateFolder::create(plan->home);
    if (!created)
        return make_error("Không thể tạo thư mục tạm trong " + paths::quoted(plan->home) + ": " + created.error());
    const std::shared_ptr<PrivateFolder>& shared_folder = *created;
    PrivateFolder& folder = *shared_folder;
    running->hold(shared_folder);

    // yt-dlp works deep inside its private folder, so that no name a site fills in takes it out.
    const std::size_t depth = working_depth(plan->template_in_home);
    auto made = make_working_folder(folder.fd(), depth);
    if (!made) return failed("Không thể tạo thư mục tạm trong " + paths::quoted(plan->home) + ": " + made.error(), folder);
    const Fd working_fd(*made);
    const std::filesystem::path working = working_folder_of(depth);

    log_confinement();
    std::vector<std::string> argv{ytdlp::program_path(absolute.tools_dir).string()};
    for (auto& arg : download_arguments(absolute, *plan)) argv.push_back(std::move(arg));

    // A group of its own: a cancel or the end of the application kills ffmpeg with it. It keeps its
    // private folder's lock open, so a yt-dlp that outlives us keeps its folder from the next sweep,
    // and where the kernel allows it writes nowhere else.
    auto spawned = process::Child::spawn_piped(argv, process::Child::Group::own,
                                               process::Placement{working_fd.get(), folder.fd(), folder.fd()});
    if (!spawned) return failed("Không thể khởi động yt-dlp: " + spawned.error(), folder);
    process::Child& child = *spawned;
    log::info("Download started: " + request.url + " format=" + request.format);

    std::shared_ptr<process::LineReader> out = child.take_stdout();
    auto err = child.take_stderr();
    if (!out || !err) {
        // Unread, yt-dlp would stop on a full pipe: it goes with its group before its folder does.
        child.kill();
        (void)child.wait();
        return failed(out ? "Cannot capture stderr" : "Cannot capture stdout", folder);
    }

    const Output output{app, request.task_id};

    // Never joined: it ends with yt-dlp's standard output, which a leftover grandchild may hold open.
    try {
        std::thread([output, out] { consume_stream(*out, "stdout", output); }).detach();
    } catch (const std::system_error& e) {
        child.kill();
        (void)child.wait();
        return failed(std::string("Cannot capture stdout: ") + e.what(), folder);
    }

    // yt-dlp prints its progress on standard output, and ffmpeg's on standard error ends in "\r":
    // the flag is looked at after every line and whenever no line has ended for a moment.
    if (cancel_requested(cancel_flag)) return stop(child, request.url, shared_folder);
    std::string raw;
    for (;;) {
        const auto status = err->read_line(raw, kCancelPollMs);
        if (status == process::LineReader::Status::end) break;
        if (status == process::LineReader::Status::line) output.handle(raw, "stderr");
        if (cancel_requested(cancel_flag)) return stop(child, request.url, shared_folder);
    }

    bool canceled_while_waiting = false;
    auto exit = child.wait([&] { return canceled_while_waiting = cancel_requested(cancel_flag); });
    if (canceled_while_waiting) return canceled(request.url, shared_folder);
    if (!exit) return failed("yt-dlp process error: " + exit.error(), folder);
    // Killed by the end of the application right after it recorded its finished file: the file is
    // kept all the same.
    if (!exit->success() && !(quitting() && recorded_finished_file(folder.fd(), folder.real_path()))) {
        // Killed by the end of the application, which logs what it removes: no failure of the download.
        if (!quitting())
            log::error("Download failed with exit code: " +
                       (exit->exited ? std::to_string(exit->code) : std::string("none (ended by a signal)")));
        return failed("yt-dlp kết thúc với mã lỗi.", folder);
    }

    auto result = take_result(folder, working_fd.get(), working, request.url);
    discard(folder);
    return result;
}

void queue_worker(WorkerContext context) {
    app::AppHandle& app = *context.app;
    for (;;) {
        // The application is ending: the next item would only be started to be stopped.
        if (quitting()) return;
        std::string id;
        {
            auto queue = context.queue->lock();
            if (!queue) return;
            for (auto& item : **queue) {
                if (item.status != QueueStatus::waiting) continue;
                item.status = QueueStatus::downloading;
                item.progress = 0;
                item.stage = "downloading";
                id = item.id;
                break;
            }
        }
        if (id.empty()) {
            auto running = context.queue_running->lock();
            if (!running) return;
            **running = false;
            break;
        }

        std::optional<models::QueueItem> taken;
        {
            auto queue = context.queue->lock();
            if (!queue) return;
            if (auto* item = find_item(**queue, id)) taken = item->clone();
        }
        if (taken) {
            const DownloadRequest request{taken->id,         taken->video.webpage_url, taken->format,
                                          taken->quality,    context.download_dir,     context.filename_template,
                                          context.tools_dir};
            auto outcome = download_item(app, request, *context.cancel_flag);

            auto queue = context.queue->lock();
            if (!queue) return;
            if (auto* found = find_item(**queue, id)) {
                models::QueueItem& item = *found;
                if (outcome) {
                    item.status = QueueStatus::done;
                    item.stage = "done";
                    item.progress = 100;
                    item.output_path = paths::to_text(*outcome);
                } else if (cancel_requested(*context.cancel_flag)) {
                    item.status = QueueStatus::canceled;
                    item.error_message = "Đã hủy.";
                } else {
                    item.status = QueueStatus::error;
                    item.error_message = outcome.error();
                }
            }
        }
        app.emit("queue-updated", "null");
    }
    app.emit("queue-updated", "null");
}

}  // namespace pelmo::services::download_manager
