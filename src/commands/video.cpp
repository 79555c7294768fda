#include "app/dispatcher.hpp"
#include "commands/commands.hpp"

namespace pelmo::commands {

JsonResult analyze_video(app::AppState&, std::string) { return make_error(app::command_not_found("analyze_video")); }

}  // namespace pelmo::commands
