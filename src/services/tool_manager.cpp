#include "services/tool_manager.hpp"

#include "utils/files.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"

namespace pelmo::services::tool_manager {

namespace {
std::string not_found(const app::AppHandle& app, const std::string& name) {
    auto res = paths::resource_dir(app);
    if (!res) return res.error();
    const auto dir = *res;
    return "Bundled '" + name + "' not found. Tried: [" + text::debug_quote(paths::to_text(dir / "resources" / "bin" / name)) +
           ", " + text::debug_quote(paths::to_text(dir / "bin" / name)) + ", " + text::debug_quote(paths::to_text(dir / name)) + "]";
}
}  // namespace

// Until tool provisioning exists, both tools are reported as not provided.
Result<models::ToolStatus> bootstrap_tools(const app::AppHandle& app) {
    auto data = paths::app_data_dir(app);
    if (!data) return make_error(data.error());
    const auto tools = *data / "tools";
    if (auto made = files::create_dirs(tools); !made)
        return make_error("Cannot create tools dir '" + paths::to_text(tools) + "': " + made.error());
    models::ToolStatus status;
    status.yt_dlp_path = paths::to_text(tools / "yt-dlp");
    status.yt_dlp_error = not_found(app, "yt-dlp");
    status.ffmpeg_path = paths::to_text(tools / "ffmpeg");
    status.ffmpeg_error = not_found(app, "ffmpeg");
    status.tools_dir = paths::to_text(tools);
    return status;
}

}  // namespace pelmo::services::tool_manager
