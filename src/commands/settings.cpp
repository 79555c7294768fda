/*
 * Loads and saves the settings through the config service and answers them as JSON. A save answers
 * the object it handed over, not a fresh load.
 */
#include "commands/commands.hpp"
#include "services/config.hpp"

namespace pelmo::commands {

JsonResult get_settings(app::AppHandle& app) {
    auto settings = services::config::load_settings(app);
    if (!settings) return make_error(settings.error());
    return settings->serialize();
}

JsonResult save_settings(app::AppHandle& app, models::AppSettings settings) {
    if (auto saved = services::config::save_settings(app, settings); !saved) return make_error(saved.error());
    return settings.serialize();
}

}  // namespace pelmo::commands
