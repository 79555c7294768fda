#include "commands/commands.hpp"
#include "services/tool_installer.hpp"
#include "services/tool_manager.hpp"

namespace pelmo::commands {

namespace {

// Runs the bootstrap and stores its status before the tools folder is let go, so two runs at once
// leave the stored status and tools.json from the same (the later) run.
JsonResult bootstrap_and_store(app::AppHandle& app, app::AppState& state) {
    auto fresh = services::tool_manager::bootstrap_tools(app, [&state](const models::ToolStatus& status) -> Status {
        auto stored = state.tool_status.lock();
        if (!stored) return make_error(tool_lock_error(stored.error()));
        **stored = status;
        return ok_status();
    });
    if (!fresh) return make_error(fresh.error());
    return fresh->serialize();
}

}  // namespace

JsonResult get_tool_status(app::AppState& state) {
    auto status = state.tool_status.lock();
    if (!status) return make_error(tool_lock_error(status.error()));
    return (*status)->clone().serialize();
}

JsonResult refresh_tool_status(app::AppHandle& app, app::AppState& state) { return bootstrap_and_store(app, state); }

JsonResult install_tool(app::AppHandle& app, app::AppState& state, std::string tool) {
    if (auto installed = services::tool_installer::install_tool(app, tool); !installed)
        return make_error(installed.error());
    return bootstrap_and_store(app, state);
}

}  // namespace pelmo::commands
