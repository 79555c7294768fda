/*
 * Answers the page's health check with a fixed JSON string, touching no state.
 */
#include "commands/commands.hpp"
#include "utils/json_writer.hpp"

namespace pelmo::commands {

JsonResult health_check() { return json::quote("Backend đang hoạt động."); }

}  // namespace pelmo::commands
