#pragma once
// The lines of yt-dlp's output that name a file. The result file and the tracking of what a
// post-processor writes both read them.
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

// The "PP|NAME started" and "PP|NAME finished" texts that yt-dlp glues, without a line end, before
// its next output, at the start of a line.
struct GluedPostTexts {
    bool finished = false;  // one of them says a post-processor finished
    std::string_view rest;  // what follows them: where yt-dlp's next output begins
};
GluedPostTexts glued_post_texts(std::string_view line);

// A mark counts only where yt-dlp prints it, at the start of the line or right after the glued
// post-processing texts: extractor and playlist lines echo titles, which may hold any mark.
std::optional<NamedFile> named_file(std::string_view line);

}  // namespace pelmo::services::download_manager
