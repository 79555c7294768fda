// The queue worker and the run of one download.
#include "services/download_manager.hpp"

#include <chrono>
#include <system_error>
#include <thread>

#include "app/logging.hpp"
#include "services/download_unfinished_files.hpp"
#include "services/ytdlp.hpp"
#include "utils/child_process.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"

namespace pelmo::services::download_manager {

namespace {

using models::QueueStatus;

// How often the standard-error loop looks at the cancel flag, whatever yt-dlp prints there.
constexpr int kCancelPollMs = 100;
// How long a finished download waits for the reader of standard output to reach its end.
constexpr std::chrono::seconds kStdoutDrain{2};

// process_output_line trims the line itself, so the trailing white space is left to it.
std::string decode_line(const std::string& raw) { return text::decode_lossy(raw); }

// Where one download's output lines go, from either stream.
struct Output {
    app::AppHandle& app;
    std::string task_id;
    LastDestination last_destination;
    std::shared_ptr<const DownloadFolder> folder;
    std::shared_ptr<UnfinishedFiles> unfinished;

    void handle(const std::string& raw, std::string_view stream) const {
        const std::string line = decode_line(raw);
        unfinished->observe(line);
        process_output_line(line, stream, task_id, app, last_destination, *folder);
    }
};

void consume_stream(process::LineReader& reader, std::string_view stream, const Output& output) {
    std::string raw;
    while (reader.read_line(raw) == process::LineReader::Status::line) output.handle(raw, stream);
}

bool cancel_requested(const std::atomic<bool>& cancel_flag) { return cancel_flag.load(std::memory_order_relaxed); }

// yt-dlp's group is gone: what a post-processor was writing goes too, once the last lines are read.
Result<std::filesystem::path> canceled(const std::string& url, UnfinishedFiles& unfinished) {
    unfinished.remove(std::chrono::steady_clock::now() + kStdoutDrain);
    log::info("Download cancelled: " + url);
    return make_error("Download đã bị huỷ.");
}

Result<std::filesystem::path> stop(process::Child& child, const std::string& url, UnfinishedFiles& unfinished) {
    child.kill();
    (void)child.wait();
    return canceled(url, unfinished);
}

models::QueueItem* find_item(std::vector<models::QueueItem>& items, const std::string& id) {
    for (auto& item : items)
        if (item.id == id) return &item;
    return nullptr;
}

}  // namespace

Result<std::filesystem::path> download_item(app::AppHandle& app, const DownloadRequest& request,
                                            const std::atomic<bool>& cancel_flag) {
    std::vector<std::string> argv{ytdlp::program_path(request.tools_dir).string()};
    for (auto& arg : download_arguments(request)) argv.push_back(std::move(arg));

    // The only place where a path that yt-dlp prints is acted on.
    std::optional<std::filesystem::path> data_dir;
    if (auto dir = app.data_dir()) data_dir = *dir;
    const auto folder = std::make_shared<const DownloadFolder>(request.download_dir, request.filename_template, data_dir);

    // Known before yt-dlp starts, so the end of the application finds it whenever it comes.
    const auto unfinished = std::make_shared<UnfinishedFiles>(*folder, extracted_audio_extension(request.format));
    const UnfinishedFilesEntry findable(unfinished);

    // A group of its own: a cancel or the end of the application kills ffmpeg with it.
    auto spawned = process::Child::spawn_piped(argv, process::Child::Group::own);
    if (!spawned) return make_error("Không thể khởi động yt-dlp: " + spawned.error());
    process::Child& child = *spawned;
    log::info("Download started: " + request.url + " format=" + request.format);

    std::shared_ptr<process::LineReader> out = child.take_stdout();
    if (!out) return make_error("Cannot capture stdout");
    auto err = child.take_stderr();
    if (!err) return make_error("Cannot capture stderr");

    auto last_destination = std::make_shared<Guarded<std::optional<std::filesystem::path>>>();
    const Output output{app, request.task_id, last_destination, folder, unfinished};

    // Never joined: it ends with yt-dlp's standard output, which a leftover grandchild may hold open.
    try {
        std::thread([output, out] {
            consume_stream(*out, "stdout", output);
            output.unfinished->output_ended();
        }).detach();
    } catch (const std::system_error& e) {
        child.kill();
        (void)child.wait();
        return make_error(std::string("Cannot capture stdout: ") + e.what());
    }

    // yt-dlp prints its progress on standard output, and ffmpeg's on standard error ends in "\r":
    // the flag is looked at after every line and whenever no line has ended for a moment.
    if (cancel_requested(cancel_flag)) return stop(child, request.url, *unfinished);
    std::string raw;
    for (;;) {
        const auto status = err->read_line(raw, kCancelPollMs);
        if (status == process::LineReader::Status::end) break;
        if (status == process::LineReader::Status::line) output.handle(raw, "stderr");
        if (cancel_requested(cancel_flag)) return stop(child, request.url, *unfinished);
    }

    bool canceled_while_waiting = false;
    auto exit = child.wait([&] { return canceled_while_waiting = cancel_requested(cancel_flag); });
    if (canceled_while_waiting) return canceled(request.url, *unfinished);
    if (!exit) return make_error("yt-dlp process error: " + exit.error());
    if (!exit->success()) {
        // Killed by the end of the application, which logs what it removes: no failure of the download.
        if (!quitting())
            log::error("Download failed with exit code: " +
                       (exit->exited ? std::to_string(exit->code) : std::string("none (ended by a signal)")));
        return make_error("yt-dlp kết thúc với mã lỗi.");
    }

    // yt-dlp names the final file in its last lines, on standard output: let the reader handle
    // them first, for a bounded time.
    (void)unfinished->wait_output(std::chrono::steady_clock::now() + kStdoutDrain);
    std::optional<std::filesystem::path> destination;
    if (auto held = last_destination->lock()) destination = **held;
    std::error_code ec;
    if (destination && std::filesystem::exists(*destination, ec)) return *destination;
    if (auto newest = resolve_newest_file(request.download_dir, request.url)) return *newest;
    log::error("Output file not found for: " + request.url);
    return make_error("Không tìm thấy file đã tải.");
}

void queue_worker(WorkerContext context) {
    app::AppHandle& app = *context.app;
    for (;;) {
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
