/*
 * Analyses a link with yt-dlp and answers the details as JSON. The program's path is taken under
 * the tool status lock, which is released before the analysis so a slow run blocks no one else.
 */
#include "commands/commands.hpp"
#include "services/ytdlp.hpp"

namespace pelmo::commands {

JsonResult analyze_video(app::AppState& state, std::string url) {
    std::filesystem::path program;
    {
        auto status = state.tool_status.lock();
        if (!status) return make_error(tool_lock_error(status.error()));
        if (!(*status)->yt_dlp_ready) return make_error("yt-dlp chưa sẵn sàng. Kiểm tra lại cài đặt tools.");
        program = services::ytdlp::program_path((*status)->tools_dir);
    }
    auto info = services::ytdlp::analyze_video(url, program);
    if (!info) return make_error(info.error());
    return info->serialize();
}

}  // namespace pelmo::commands
