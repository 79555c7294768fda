#pragma once
#include <string>

#include "utils/json_read.hpp"
#include "utils/json_writer.hpp"

namespace pelmo::models {

// The user's settings, stored in config.json.
struct AppSettings {
    std::string download_dir;
    std::string default_format = "mp4";
    std::string default_quality = "best";
    bool auto_update_ytdlp = true;
    std::string filename_template = "%(title)s.%(ext)s";
    bool check_app_update_on_startup = false;

    // Defaults, with the user's Downloads folder as the download folder.
    static AppSettings defaults();
    std::string serialize(json::Style style = json::Style::compact) const;
    static Result<AppSettings> deserialize(const json::Value& value);

    bool operator==(const AppSettings&) const = default;
};

}  // namespace pelmo::models
