/*
 * Builds the default settings and turns settings into JSON and back. Writing and reading use the
 * same six keys, so a key added on one side must be added on the other.
 */
#include "models/app_settings.hpp"

#include "utils/paths.hpp"

namespace pelmo::models {

AppSettings AppSettings::defaults() {
    AppSettings settings;
    // The one field without an initializer in the struct, since it has to be looked up at run
    // time.
    settings.download_dir = paths::default_download_dir();
    return settings;
}

std::string AppSettings::serialize(json::Style style) const {
    return json::ObjectWriter(style)
        .text("download_dir", download_dir)
        .text("default_format", default_format)
        .text("default_quality", default_quality)
        .boolean("auto_update_ytdlp", auto_update_ytdlp)
        .text("filename_template", filename_template)
        .boolean("check_app_update_on_startup", check_app_update_on_startup)
        .finish();
}

Result<AppSettings> AppSettings::deserialize(const json::Value& value) {
    using json::FieldKind;
    // The order matters: values are picked by index below, so f[3] is auto_update_ytdlp because it
    // stands fourth here.
    static const std::vector<json::FieldSpec> fields = {
        {"download_dir", FieldKind::string},       {"default_format", FieldKind::string},
        {"default_quality", FieldKind::string},    {"auto_update_ytdlp", FieldKind::boolean},
        {"filename_template", FieldKind::string},  {"check_app_update_on_startup", FieldKind::boolean},
    };
    auto read = json::read_struct(value, "AppSettings", fields);
    // Must come before any f[i], as there are no fields to read after an error.
    if (!read) return make_error(read.error());
    const auto& f = *read;
    AppSettings s;
    s.download_dir = f[0]->get<std::string>();
    s.default_format = f[1]->get<std::string>();
    s.default_quality = f[2]->get<std::string>();
    s.auto_update_ytdlp = f[3]->get<bool>();
    s.filename_template = f[4]->get<std::string>();
    s.check_app_update_on_startup = f[5]->get<bool>();
    return s;
}

}  // namespace pelmo::models
