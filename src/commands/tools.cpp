#include "commands/commands.hpp"
#include "services/tool_installer.hpp"
#include "services/tool_manager.hpp"

namespace pelmo::commands {

JsonResult get_tool_status(app::AppState& state) {
    auto status = state.tool_status.lock();
    if (!status) return make_error(tool_lock_error(status.error()));
    return (*status)->clone().serialize();
}

JsonResult refresh_tool_status(app::AppHandle& app, app::AppState& state) {
    auto fresh = services::tool_manager::bootstrap_tools(app);
    if (!fresh) return make_error(fresh.error());
    auto status = state.tool_status.lock();
    if (!status) return make_error(tool_lock_error(status.error()));
    **status = *fresh;
    return fresh->serialize();
}

JsonResult install_tool(app::AppHandle& app, app::AppState& state, std::string tool) {
    if (auto installed = services::tool_installer::install_tool(app, tool); !installed)
        return make_error(installed.error());
    auto fresh = services::tool_manager::bootstrap_tools(app);
    if (!fresh) return make_error(fresh.error());
    auto status = state.tool_status.lock();
    if (!status) return make_error(tool_lock_error(status.error()));
    **status = *fresh;
    return fresh->serialize();
}

}  // namespace pelmo::commands
