#pragma once
// The settings store: config.json in the data folder, never cached.
#include "app/app_handle.hpp"
#include "models/app_settings.hpp"

namespace pelmo::services::config {

Result<models::AppSettings> load_settings(const app::AppHandle& app);
Status save_settings(const app::AppHandle& app, const models::AppSettings& settings);

// Reads config.json text by the file rules; an error means "use the defaults".
Result<models::AppSettings> parse_settings_file(std::string_view text);

}  // namespace pelmo::services::config
