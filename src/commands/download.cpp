/*
 * Answers the page's commands on the download queue and opens folders on the desktop. Items are
 * added, removed and read under the queue's lock. A start checks the tools, the settings and the
 * waiting items, then hands the shared queue, cancel flag and running flag to a detached worker
 * thread, while a cancel only raises that flag. Changes are announced with "queue-updated" after
 * the lock is released, and failures come back as text for the page.
 */
#include <glib.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "app/logging.hpp"
#include "commands/commands.hpp"
#include "services/config.hpp"
#include "services/download_manager.hpp"
#include "utils/child_process.hpp"
#include "utils/files.hpp"
#include "utils/json_writer.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"
#include "utils/unicode_case.hpp"

namespace pelmo::commands {

namespace {

using models::QueueStatus;

std::string new_uuid() {
    // GLib allocates this text, so it is copied and then given back with g_free.
    gchar* text = g_uuid_string_random();
    std::string id(text);
    g_free(text);
    return id;
}

std::int64_t now_millis() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 counts as 0 rather than a negative time.
    if (since.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

// Empty for a blank id, which add_to_queue takes as no id to compare.
std::string id_key(const models::VideoInfo& video) { return text::to_lower(text::trim(video.id)); }

// Spaces around the link, trailing slashes and letter case do not count: " Host/A// " becomes
// "host/a".
std::string link_key(const models::VideoInfo& video) {
    std::string_view link = text::trim(video.webpage_url);
    while (!link.empty() && link.back() == '/') link.remove_suffix(1);
    return text::to_lower(link);
}

// A failed or cancelled item may be queued again; a waiting, running or finished one blocks its
// duplicate.
bool blocks_duplicates(QueueStatus status) {
    return status != QueueStatus::error && status != QueueStatus::canceled;
}

bool is_running(QueueStatus status) {
    return status == QueueStatus::downloading || status == QueueStatus::merging || status == QueueStatus::converting;
}

// The folder opener; its output goes to standard error, it is not waited for but is reaped. A
// target that begins with "-" goes as "./-…", so the opener never reads it as an option.
Status open_folder(const std::string& target) {
    return process::spawn_detached({"xdg-open", target.starts_with('-') ? "./" + target : target});
}

}  // namespace

JsonResult get_queue(app::AppState& state) {
    auto queue = state.queue->lock();
    if (!queue) return make_error(lock_error(queue.error()));
    // Serialized while the lock is held, so the answer shows the queue at one moment.
    return json::array(**queue, [](const models::QueueItem& item) { return item.serialize(); });
}

JsonResult add_to_queue(app::AppState& state, app::AppHandle& app, models::VideoInfo video, std::string format,
                        std::string quality) {
    // Both keys are taken before `video` is moved into the item.
    const std::string new_id_key = id_key(video);
    const std::string new_link_key = link_key(video);
    models::QueueItem item;
    item.id = new_uuid();
    item.video = std::move(video);
    item.format = std::move(format);
    item.quality = std::move(quality);
    item.added_at = now_millis();
    std::string answer;
    {
        // The search and the push share one hold of the lock, so two adds of the same video at
        // once cannot both pass.
        auto queue = state.queue->lock();
        if (!queue) return make_error(lock_error(queue.error()));
        for (const auto& existing : **queue) {
            if (!blocks_duplicates(existing.status)) continue;
            // Without an id on the new video, only the links decide.
            const bool same_id = !new_id_key.empty() && text::equal_ignoring_ascii_case(text::trim(existing.video.id), new_id_key);
            if (same_id || link_key(existing.video) == new_link_key)
                return make_error("Link này đã có trong vùng chờ hoặc đã tải trong phiên này.");
        }
        // Has to come before the push, which moves the item away.
        answer = item.serialize();
        (*queue)->push_back(std::move(item));
    }
    // Sent with the lock released, so a listener that reads the queue straight away does not block
    // on it.
    app.emit("queue-updated", "null");
    return answer;
}

JsonResult remove_from_queue(app::AppState& state, app::AppHandle& app, std::string id) {
    {
        auto queue = state.queue->lock();
        if (!queue) return make_error(lock_error(queue.error()));
        auto& items = **queue;
        // An unknown id is no error: the loop finds nothing, nothing is erased and the answer is
        // still a success.
        for (const auto& item : items) {
            if (item.id != id) continue;
            // Checked under the same lock as the erase, so the item's status cannot change between
            // the two.
            if (is_running(item.status)) return make_error("Chỉ có thể xoá item đang chờ, đã xong, hoặc đã lỗi.");
            break;
        }
        std::erase_if(items, [&](const models::QueueItem& item) { return item.id == id; });
    }
    app.emit("queue-updated", "null");
    return std::string("null");
}

JsonResult start_queue(app::AppHandle& app, app::AppState& state) {
    std::string tools_dir;
    {
        // The queue's lock is taken below while this one is held; code that needs both must keep
        // this order, or two threads can deadlock.
        auto status = state.tool_status.lock();
        if (!status) return make_error(lock_error(status.error()));
        if (!(*status)->yt_dlp_ready) return make_error("yt-dlp chưa sẵn sàng.");
        // Only waiting items count, and "m4a" is the one format that goes ahead without ffmpeg.
        bool needs_ffmpeg = false;
        {
            auto queue = state.queue->lock();
            if (!queue) return make_error(lock_error(queue.error()));
            for (const auto& item : **queue)
                if (item.status == QueueStatus::waiting && item.format != "m4a") needs_ffmpeg = true;
        }
        if (needs_ffmpeg && !(*status)->ffmpeg_ready) return make_error("ffmpeg chưa sẵn sàng.");
        // Copied out, so the status lock is free before the settings are loaded.
        tools_dir = (*status)->tools_dir;
    }
    auto settings = services::config::load_settings(app);
    if (!settings) return make_error(settings.error());
    {
        // An empty queue passes the ffmpeg check above, so having nothing to do is caught here.
        auto queue = state.queue->lock();
        if (!queue) return make_error(lock_error(queue.error()));
        bool waiting = false;
        for (const auto& item : **queue) waiting = waiting || item.status == QueueStatus::waiting;
        if (!waiting) return make_error("Không có item nào trong vùng chờ.");
    }
    {
        auto running = state.queue_running->lock();
        if (!running) return make_error(lock_error(running.error()));
        **running = true;
    }
    // Lowered before the worker starts, or a cancel left from earlier would already be up when it
    // first looks.
    state.cancel_flag->store(false, std::memory_order_release);

    // Holds a bare pointer to `app`, which must therefore outlive the detached worker.
    services::download_manager::WorkerContext context{&app,          settings->download_dir, settings->filename_template,
                                                      tools_dir,     state.queue,            state.cancel_flag,
                                                      state.queue_running};
    try {
        std::thread(services::download_manager::queue_worker, std::move(context)).detach();
    } catch (const std::system_error& e) {
        // No worker will clear the flag it was started for.
        if (auto running = state.queue_running->lock()) **running = false;
        log::error(std::string("Cannot start the queue worker: ") + e.what());
        return make_error(std::string("Cannot start the queue worker: ") + e.what());
    }
    app.emit("queue-updated", "null");
    return std::string("null");
}

// Answers at once without waiting for a worker to stop, and also when none runs; start_queue
// lowers the flag again.
JsonResult cancel_download(app::AppState& state) {
    state.cancel_flag->store(true, std::memory_order_release);
    return std::string("null");
}

JsonResult open_file_location(std::string path) {
    // The parent by the usual path rules (trailing separators do not count); a root or an empty
    // path has none and is opened itself.
    std::string_view trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
    const std::filesystem::path target_path{std::string(trimmed)};
    // "/a/b/" is trimmed to "/a/b" and opens "/a"; "/" keeps its one character, has no relative
    // part and opens as "/".
    const std::string target = target_path.has_relative_path() ? paths::to_text(target_path.parent_path()) : path;
    if (auto opened = open_folder(target); !opened) return make_error("Không thể mở thư mục: " + opened.error());
    return std::string("null");
}

JsonResult open_logs_folder(app::AppHandle& app) {
    auto data = paths::app_data_dir(app);
    if (!data) return make_error(data.error());
    // Must stay the folder that start_up_hook gives to log::install. It is created here if need
    // be, so there is something to open.
    const auto logs = *data / "logs";
    (void)files::create_dirs(logs);
    if (auto opened = open_folder(paths::to_text(logs)); !opened)
        return make_error("Không thể mở thư mục nhật ký: " + opened.error());
    return std::string("null");
}

}  // namespace pelmo::commands
