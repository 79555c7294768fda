/*
 * Compares the installed yt-dlp with the newest release and replaces it on request. Both commands
 * first take the tools folder from the shared tool status, then let the updater work without
 * holding that lock. An update saves the new version to the tools folder's status before it
 * changes the state in memory.
 */
#include "commands/commands.hpp"
#include "services/tool_manager.hpp"
#include "services/updater.hpp"
#include "utils/json_writer.hpp"

namespace pelmo::commands {

namespace fs = std::filesystem;
namespace updater = services::updater;

namespace {

// The answer of check_ytdlp_update.
struct YtdlpUpdateInfo {
    std::string current;
    std::string latest;
    bool update_available = false;

    std::string serialize() const;
};

std::string YtdlpUpdateInfo::serialize() const {
    return json::ObjectWriter(json::Style::compact)
        .text("current", current)
        .text("latest", latest)
        .boolean("update_available", update_available)
        .finish();
}

// Both commands work only on a ready yt-dlp; answers the tools folder.
Result<fs::path> ready_tools_dir(app::AppState& state) {
    // The guard ends with this function and the folder is returned as a copy, so callers hold no
    // lock while the updater runs.
    auto status = state.tool_status.lock();
    if (!status) return make_error(lock_error(status.error()));
    if (!(*status)->yt_dlp_ready) return make_error("yt-dlp chưa sẵn sàng.");
    return fs::path((*status)->tools_dir);
}

}  // namespace

JsonResult check_ytdlp_update(app::AppHandle& app, app::AppState& state) {
    auto dir = ready_tools_dir(state);
    if (!dir) return make_error(dir.error());
    auto current = updater::get_local_version(*dir);
    if (!current) return make_error(current.error());
    // Asked for last, so a local version that cannot be read ends the command first.
    auto latest = updater::fetch_latest_tag(app);
    if (!latest) return make_error(latest.error());
    // Plain byte comparison: any difference, even an older tag, counts as an update.
    return YtdlpUpdateInfo{*current, *latest, *latest != *current}.serialize();
}

JsonResult update_ytdlp(app::AppHandle& app, app::AppState& state) {
    auto dir = ready_tools_dir(state);
    if (!dir) return make_error(dir.error());

    auto version = updater::replace_with_latest(app, *dir, {"File tải về không hợp lệ: {}", "Không thể cài đặt: {}"});
    if (!version) return make_error(version.error());
    {
        // Held for this block only: the folder lock is gone before the state lock below is taken.
        auto held = services::tool_manager::lock_tools_folder();
        // A failed save returns here, so the state in memory keeps the old version.
        if (auto saved = updater::save_tool_status(*dir, *version); !saved) return make_error(saved.error());
    }

    auto status = state.tool_status.lock();
    if (!status) return make_error(lock_error(status.error()));
    (*status)->yt_dlp_version = *version;
    (*status)->yt_dlp_ready = true;
    (*status)->yt_dlp_error.reset();
    // The answer is a bare JSON string, not an object.
    return json::quote(*version);
}

}  // namespace pelmo::commands
