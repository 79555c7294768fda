#pragma once
// The lines of yt-dlp's output that name a file. The result file and the tracking of what a
// post-processor writes both read them.
#include <filesystem>
#include <optional>
#include <string_view>

namespace pelmo::services::download_manager {

enum class Naming {
    destination,         // "[download] Destination: X"
    already_downloaded,  // "[download] X has already been downloaded"
    merger,              // "[Merger] Merging formats into "X"", written as X.temp.EXT first
    extract_audio,       // "[ExtractAudio] Destination: X"
    fixup,               // "[Fixup…] … of "X"", X rewritten through X.temp.EXT
};

struct NamedFile {
    Naming kind;
    std::string_view text;  // as printed
};

// Post-processing lines arrive glued to the "PP|" text before them, so their marks are looked for
// anywhere in the line.
std::optional<NamedFile> named_file(std::string_view line);

// A printed path as yt-dlp resolves it: "~" is the home folder, a relative path starts in its
// working folder (ours).
std::filesystem::path printed_path(std::string_view text);

// yt-dlp's working folder; without a download folder it writes there.
std::filesystem::path ytdlp_working_folder();

}  // namespace pelmo::services::download_manager
