#pragma once
// The link probe: yt-dlp in its JSON-dump mode, answered as a VideoInfo or one message.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "models/video_info.hpp"
#include "utils/json_read.hpp"

namespace pelmo::services::ytdlp {

// The yt-dlp program in the tools folder.
std::filesystem::path program_path(const std::string& tools_dir);

// A real answer is a few MiB at most; past this yt-dlp is stopped and the probe fails.
inline constexpr std::size_t kProbeOutputLimit = 16 * 1024 * 1024;
// A page that trickles its bytes keeps yt-dlp waiting for ever.
inline constexpr std::chrono::seconds kProbeTimeLimit{120};

// `url` as received (it is trimmed here); `ytdlp` the program's path. yt-dlp runs in a process
// group of its own, killed with it when a bound is reached or the application ends.
Result<models::VideoInfo> analyze_video(std::string_view url, const std::filesystem::path& ytdlp,
                                        std::chrono::seconds time_limit = kProbeTimeLimit);

// The probe's command line after the program: the link comes last, after "--".
std::vector<std::string> probe_arguments(std::string_view trimmed_url);

// The VideoInfo read from yt-dlp's JSON document, with the fallbacks for absent keys.
models::VideoInfo video_info_from_json(const json::Value& doc, std::string_view trimmed_url);

// The VideoInfo read from the raw standard output of a probe that succeeded, or its error text.
Result<models::VideoInfo> read_probe_output(std::string_view out, std::string_view trimmed_url);

// The message for a failed probe, chosen from its standard error.
std::string classify_failure(std::string_view stderr_text);

}  // namespace pelmo::services::ytdlp
