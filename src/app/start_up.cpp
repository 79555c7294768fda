#include "app/start_up.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/app_state.hpp"
#include "app/logging.hpp"
#include "services/config.hpp"
#include "services/tool_manager.hpp"
#include "utils/descriptors.hpp"
#include "utils/files.hpp"
#include "utils/paths.hpp"
#include "utils/temp_leftovers.hpp"
#include "utils/text.hpp"

namespace pelmo::app {

models::ToolStatus fallback_tool_status(const std::string& failure) {
    models::ToolStatus status;
    status.yt_dlp_error = failure;
    status.ffmpeg_error = failure;
    return status;
}

void delete_old_logs(const std::filesystem::path& logs_dir, std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    if (now < system_clock::time_point::min() + kLogRetention) return;  // no cut-off that far back
    // Compared as whole seconds and the rest, like the file times, so no file time can overflow.
    const auto cutoff = duration_cast<nanoseconds>(now.time_since_epoch() - kLogRetention);
    const long long cutoff_sec = floor<seconds>(cutoff).count();
    const long long cutoff_nsec = (cutoff - floor<seconds>(cutoff)).count();

    DIR* dir = ::opendir(logs_dir.c_str());
    if (!dir) return;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode)) continue;
        const long long sec = st.st_mtim.tv_sec, nsec = st.st_mtim.tv_nsec;
        if (sec < cutoff_sec || (sec == cutoff_sec && nsec < cutoff_nsec)) ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
    ::closedir(dir);
}

namespace {

// An update's verified copy is written beside the file it replaces.
int remove_update_leftovers(const AppHandle& app) {
    const auto target = paths::update_target(app.endpoints());
    return target ? files::remove_leftovers_beside(*target) : 0;
}

}  // namespace

void start_up_hook(AppHandle& app) {
    // Probes, downloads and tool checks each hold a few descriptors while they run.
    descriptors::raise_limit();
    if (auto data = paths::app_data_dir(app)) {
        const auto logs = *data / "logs";
        if (files::create_dirs(logs)) {
            log::install(logs);
            delete_old_logs(logs, std::chrono::system_clock::now());
        }
    }
    log::info("App starting");

    // Where the file system refuses unnamed temporary files, a writer killed midway left one.
    if (const int removed = services::config::remove_leftovers(app) + services::tool_manager::remove_leftovers(app) +
                            remove_update_leftovers(app))
        log::info("Removed " + std::to_string(removed) + " leftover temporary file(s)");

    models::ToolStatus status;
    if (auto boot = services::tool_manager::bootstrap_tools(app)) {
        status = std::move(*boot);
    } else {
        log::warn("Tool bootstrap failed: " + boot.error());
        status = fallback_tool_status(boot.error());
    }
    log::info("Tools ready - yt-dlp: " + text::debug_option(status.yt_dlp_version ? &*status.yt_dlp_version : nullptr) +
              ", ffmpeg: " + text::debug_option(status.ffmpeg_version ? &*status.ffmpeg_version : nullptr));

    app.manage(std::make_shared<AppState>(std::move(status)));
}

}  // namespace pelmo::app
