#pragma once
// The settings store: config.json in the data folder, never cached.
#include <cstddef>

#include "app/app_handle.hpp"
#include "models/app_settings.hpp"

namespace pelmo::services::config {

// A settings file is a few hundred bytes: a larger one is not read and loads as the defaults.
inline constexpr std::size_t kMaxFileSize = 1024 * 1024;

Result<models::AppSettings> load_settings(const app::AppHandle& app);
Status save_settings(const app::AppHandle& app, const models::AppSettings& settings);

// Removes the temporary files that killed saves left beside config.json (or the file its link
// leads to); answers how many.
int remove_leftovers(const app::AppHandle& app);

// Reads config.json text by the file rules; an error means "use the defaults".
Result<models::AppSettings> parse_settings_file(std::string_view text);

}  // namespace pelmo::services::config
