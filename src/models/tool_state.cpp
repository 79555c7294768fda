/*
 * Turns the tool status into one flat JSON object in the style the caller picks. It reads the
 * fields without locking, so a shared status must stay locked during the call.
 */
#include "models/tool_state.hpp"

namespace pelmo::models {

std::string ToolStatus::serialize(json::Style style) const {
    return json::ObjectWriter(style)
        .text("platform", platform)
        .opt_text("yt_dlp_version", yt_dlp_version)
        .boolean("yt_dlp_ready", yt_dlp_ready)
        .text("yt_dlp_path", yt_dlp_path)
        .opt_text("yt_dlp_error", yt_dlp_error)
        .opt_text("ffmpeg_version", ffmpeg_version)
        .boolean("ffmpeg_ready", ffmpeg_ready)
        .text("ffmpeg_path", ffmpeg_path)
        .opt_text("ffmpeg_error", ffmpeg_error)
        .text("tools_dir", tools_dir)
        .finish();
}

}  // namespace pelmo::models
