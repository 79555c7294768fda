#pragma once
#include <optional>
#include <string>

#include "utils/json_writer.hpp"

namespace pelmo::models {

// The system the binary was built for, as the tool status reports it.
#if defined(__APPLE__)
inline constexpr const char* kPlatformName = "macos";
#else
inline constexpr const char* kPlatformName = "linux";
#endif

// Readiness of yt-dlp and ffmpeg.
struct ToolStatus {
    std::string platform = kPlatformName;
    std::optional<std::string> yt_dlp_version;
    bool yt_dlp_ready = false;
    std::string yt_dlp_path;
    std::optional<std::string> yt_dlp_error;
    std::optional<std::string> ffmpeg_version;
    bool ffmpeg_ready = false;
    std::string ffmpeg_path;
    std::optional<std::string> ffmpeg_error;
    std::string tools_dir;

    std::string serialize(json::Style style = json::Style::compact) const;
    ToolStatus clone() const { return *this; }
};

}  // namespace pelmo::models
