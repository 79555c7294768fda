#include "app/dispatcher.hpp"
#include "commands/commands.hpp"

namespace pelmo::commands {

JsonResult check_app_update(app::AppHandle&) { return make_error(app::command_not_found("check_app_update")); }

JsonResult install_app_update(app::AppHandle&) { return make_error(app::command_not_found("install_app_update")); }

}  // namespace pelmo::commands
