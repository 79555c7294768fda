#include "app/dispatcher.hpp"
#include "commands/commands.hpp"

namespace pelmo::commands {

JsonResult add_to_queue(app::AppState&, app::AppHandle&, models::VideoInfo, std::string, std::string) {
    return make_error(app::command_not_found("add_to_queue"));
}

JsonResult remove_from_queue(app::AppState&, app::AppHandle&, std::string) {
    return make_error(app::command_not_found("remove_from_queue"));
}

JsonResult get_queue(app::AppState&) { return make_error(app::command_not_found("get_queue")); }

JsonResult start_queue(app::AppHandle&, app::AppState&) { return make_error(app::command_not_found("start_queue")); }

JsonResult cancel_download(app::AppState& state) {
    state.cancel_flag->store(true, std::memory_order_release);
    return std::string("null");
}

JsonResult open_file_location(std::string) { return make_error(app::command_not_found("open_file_location")); }

JsonResult open_logs_folder(app::AppHandle&) { return make_error(app::command_not_found("open_logs_folder")); }

}  // namespace pelmo::commands
