#include "app/dispatcher.hpp"
#include "commands/commands.hpp"

namespace pelmo::commands {

JsonResult check_ytdlp_update(app::AppHandle&, app::AppState&) {
    return make_error(app::command_not_found("check_ytdlp_update"));
}

JsonResult update_ytdlp(app::AppHandle&, app::AppState&) { return make_error(app::command_not_found("update_ytdlp")); }

}  // namespace pelmo::commands
