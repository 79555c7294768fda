/*
 * Loads and saves the settings as config.json in the data folder, reading the file anew on each
 * load. A first load writes the defaults; later ones read, check and parse the file. Text that
 * does not parse gives the defaults, while a file that cannot be read is reported as an error.
 */
#include "services/config.hpp"

#include <sys/stat.h>

#include "utils/files.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"

namespace pelmo::services::config {

namespace fs = std::filesystem;

// Strict parsing comes first, then the check of the fields; either failure goes back as an error
// for the caller to turn into defaults.
Result<models::AppSettings> parse_settings_file(std::string_view text) {
    auto value = json::parse_strict(text);
    if (!value) return make_error(value.error());
    return models::AppSettings::deserialize(*value);
}

Result<models::AppSettings> load_settings(const app::AppHandle& app) {
    auto dir = paths::app_data_dir(app);
    if (!dir) return make_error(dir.error());
    const fs::path path = *dir / "config.json";

    struct stat st {};
    // Taken when stat fails for whatever reason, not only for a missing file. As stat follows
    // links, a link that leads nowhere ends up here too.
    if (::stat(path.c_str(), &st) != 0) {
        auto defaults = models::AppSettings::defaults();
        if (auto made = files::create_dirs(path.parent_path()); !made)
            return make_error("Cannot create config dir: " + made.error());
        const std::string content = defaults.serialize(json::Style::pretty);
        if (auto written = files::write_atomic(path, content, files::Links::follow); !written)
            return make_error("Cannot write default config: " + written.error());
        return defaults;
    }

    auto content = files::read_up_to(path, kMaxFileSize);
    if (!content) return make_error("Cannot read config file: " + content.error());
    // No content and no error means the file is over kMaxFileSize.
    if (!*content) return models::AppSettings::defaults();
    // Checked before parsing, so bad bytes are an error and do not fall back to the defaults.
    if (!text::is_valid_utf8(**content)) return make_error("Cannot read config file: stream did not contain valid UTF-8");

    auto settings = parse_settings_file(**content);
    // The file stays as it is on disk until the next save replaces it.
    if (!settings) return models::AppSettings::defaults();
    return settings;
}

Status save_settings(const app::AppHandle& app, const models::AppSettings& settings) {
    auto dir = paths::app_data_dir(app);
    if (!dir) return make_error(dir.error());
    const fs::path path = *dir / "config.json";
    if (auto made = files::create_dirs(path.parent_path()); !made)
        return make_error("Cannot create config dir: " + made.error());
    const std::string content = settings.serialize(json::Style::pretty);
    if (auto written = files::write_atomic(path, content, files::Links::follow); !written)
        return make_error("Cannot write config: " + written.error());
    return ok_status();
}

int remove_leftovers(const app::AppHandle& app) {
    auto dir = paths::app_data_dir(app);
    // Without a data folder there is nothing to clean, so this counts as none removed.
    if (!dir) return 0;
    const fs::path path = *dir / "config.json";
    int removed = files::remove_leftovers_beside(path);
    // A save through a link writes beside the file it leads to, under that file's name; a target
    // such as "pelmo/" has no name, so nothing there is taken for ours.
    if (auto target = files::resolve_links(path); target && *target != path)
        removed += files::remove_leftovers_beside(*target);
    return removed;
}

}  // namespace pelmo::services::config
