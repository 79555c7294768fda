// The yt-dlp command line of one download.
#include "services/download_manager.hpp"
#include "utils/paths.hpp"

namespace pelmo::services::download_manager {

namespace {
// The one format that yt-dlp extracts audio for, and the audio format it converts to.
constexpr std::string_view kExtractedAudio = "mp3";

std::string quality_selector(std::string_view quality) {
    if (quality == "1080p") return "bv*[height<=1080]+ba/b[height<=1080]";
    if (quality == "720p") return "bv*[height<=720]+ba/b[height<=720]";
    if (quality == "480p") return "bv*[height<=480]+ba/b[height<=480]";
    return "bv*+ba/b";
}
}  // namespace

std::vector<std::string> format_arguments(std::string_view format, std::string_view quality) {
    if (format == kExtractedAudio) return {"-x", "--audio-format", std::string(kExtractedAudio), "--audio-quality", "0"};
    if (format == "m4a") return {"-f", "ba[ext=m4a]/ba"};
    return {"-f", quality_selector(quality), "--merge-output-format", "mp4"};
}

std::optional<std::string> extracted_audio_extension(std::string_view format) {
    if (format != kExtractedAudio) return std::nullopt;
    return "." + std::string(kExtractedAudio);
}

std::string output_template(const std::string& download_dir, const std::string& filename_template) {
    return paths::to_text(std::filesystem::path(download_dir) / filename_template);
}

std::vector<std::string> download_arguments(const DownloadRequest& request) {
    std::vector<std::string> args{
        "--newline",
        "--ffmpeg-location",
        request.tools_dir,
        "-o",
        output_template(request.download_dir, request.filename_template),
        "--no-playlist",
        "--no-mtime",
        "--progress-template",
        "download:DLPROG|%(progress._percent_str)s|%(progress._speed_str)s|%(progress._eta_str)s",
        "--progress-template",
        "postprocess:PP|%(progress._default_template)s",
    };
    for (auto& arg : format_arguments(request.format, request.quality)) args.push_back(std::move(arg));
    args.push_back("--");
    args.push_back(request.url);
    return args;
}

}  // namespace pelmo::services::download_manager
