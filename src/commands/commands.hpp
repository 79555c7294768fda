#pragma once
// The handlers of the page's commands. Each answers a compact JSON value or an error text.
#include <string>

#include "app/app_handle.hpp"
#include "app/app_state.hpp"
#include "models/app_settings.hpp"
#include "models/video_info.hpp"

namespace pelmo::commands {

using JsonResult = Result<std::string>;

// The page's texts for a lock whose holder died: the queue's and the updater's, and the tool status's.
inline std::string lock_error(const std::string& cause) { return "Lock error: " + cause; }
inline std::string tool_lock_error(const std::string& cause) { return "ToolStatus lock error: " + cause; }

// general
JsonResult health_check();

// settings
JsonResult get_settings(app::AppHandle& app);
JsonResult save_settings(app::AppHandle& app, models::AppSettings settings);

// tools
JsonResult get_tool_status(app::AppState& state);
JsonResult refresh_tool_status(app::AppHandle& app, app::AppState& state);
JsonResult install_tool(app::AppHandle& app, app::AppState& state, std::string tool);

// video
JsonResult analyze_video(app::AppState& state, std::string url);

// download
JsonResult add_to_queue(app::AppState& state, app::AppHandle& app, models::VideoInfo video, std::string format,
                        std::string quality);
JsonResult remove_from_queue(app::AppState& state, app::AppHandle& app, std::string id);
JsonResult get_queue(app::AppState& state);
JsonResult start_queue(app::AppHandle& app, app::AppState& state);
JsonResult cancel_download(app::AppState& state);
JsonResult open_file_location(std::string path);
JsonResult open_logs_folder(app::AppHandle& app);

// updater
JsonResult check_app_update(app::AppHandle& app);
JsonResult install_app_update(app::AppHandle& app);
JsonResult check_ytdlp_update(app::AppHandle& app, app::AppState& state);
JsonResult update_ytdlp(app::AppHandle& app, app::AppState& state);

}  // namespace pelmo::commands
