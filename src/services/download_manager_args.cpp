// The yt-dlp command line of one download, and where its files go.
#include <glib.h>

#include "services/download_manager.hpp"
#include "services/download_private_folder.hpp"
#include "services/download_working_folder.hpp"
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

// The download folder as a folder: "~" is the home folder, as it always was for yt-dlp; any other
// name ("~x", "$HOME", "100%") is taken as it is; a relative one and none start in our working folder.
std::filesystem::path download_folder(const std::string& download_dir) {
    std::filesystem::path dir;
    if (download_dir == "~") dir = g_get_home_dir();
    else if (download_dir.starts_with("~/")) dir = std::filesystem::path(g_get_home_dir()) / download_dir.substr(2);
    else dir = download_dir;
    return dir.is_relative() ? ytdlp_working_folder() / dir : dir;
}

// A part of the template that yt-dlp fills in.
bool has_field(const std::filesystem::path& part) { return part.native().find('%') != std::string::npos; }
}  // namespace

std::vector<std::string> format_arguments(std::string_view format, std::string_view quality) {
    if (format == kExtractedAudio) return {"-x", "--audio-format", std::string(kExtractedAudio), "--audio-quality", "0"};
    if (format == "m4a") return {"-f", "ba[ext=m4a]/ba"};
    return {"-f", quality_selector(quality), "--merge-output-format", "mp4"};
}

Result<OutputPlan> plan_output(const std::string& download_dir, const std::string& filename_template) {
    const std::filesystem::path output_template(filename_template);
    // yt-dlp ignores its paths for an absolute template: its folders become home instead.
    std::filesystem::path home = output_template.is_absolute() ? output_template.root_path() : download_folder(download_dir);
    auto part = output_template.begin();
    if (output_template.has_root_path()) part = std::next(part);
    for (; part != output_template.end() && std::next(part) != output_template.end() && !has_field(*part); ++part)
        home /= outside_private_form(part->native());
    std::filesystem::path rest;
    for (; part != output_template.end(); ++part) {
        // Joined to the temporary folder as it stands, a ".." after a field would climb out of it.
        if (*part == "..") return make_error("The file-name template goes up a folder after a field: " + filename_template);
        rest /= *part;
    }
    if (rest.empty()) return make_error("The file-name template names no file: " + filename_template);
    return OutputPlan{paths::normal(home), rest.string()};
}

std::vector<std::string> download_arguments(const DownloadRequest& request, const OutputPlan& plan) {
    std::vector<std::string> args{
        "--newline",
        "--ffmpeg-location",
        request.tools_dir,
        // yt-dlp runs in the working folder of its private folder and keeps every file there: every
        // path it is given is relative, so nothing in the folders' names ("~", "$", "%") is
        // expanded or read as a template field, and it never looks at the download folder. yt-dlp
        // expands "~" and "$NAME" at the start of its template before it fills it in: from "./"
        // on, a "$HOME" there still names a folder inside.
        "-P",
        "home:.",
        "-o",
        "./" + plan.template_in_home,
        "--print-to-file",
        "after_move:%(filepath)j",
        record_from_working_folder(working_depth(plan.template_in_home)),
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
