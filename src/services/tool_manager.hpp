#pragma once
// The tools folder: provides yt-dlp and ffmpeg there, probes them, writes tools.json.
#include <filesystem>
#include <string>

#include "app/app_handle.hpp"
#include "models/tool_state.hpp"

namespace pelmo::services::tool_manager {

Result<models::ToolStatus> bootstrap_tools(const app::AppHandle& app);

}  // namespace pelmo::services::tool_manager
