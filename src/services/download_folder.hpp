#pragma once
// Where one download writes. yt-dlp echoes titles, ids and playlist names as a site gives them,
// line feeds included, so every path it prints is untrusted: it is acted on (taken as the item's
// file, or removed after a stop) only when DownloadFolder::resolve claims it for the download.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pelmo::services::download_manager {

class DownloadFolder {
public:
    // The folder the output template starts in: the download folder; the template's own leading
    // folder (up to its first field) when the template is absolute; yt-dlp's working folder when the
    // download folder is empty. The application's data folder (settings, logs, tools) is never the
    // download's, even when the download folder holds it (the home folder, say).
    DownloadFolder(const std::string& download_dir, const std::string& filename_template,
                   const std::optional<std::filesystem::path>& data_dir);

    // The printed path as yt-dlp resolves it ("~" expanded, made absolute) when it names a file that
    // lies inside the folder (a sub-folder the template makes included) and outside the data folder,
    // both once made normal and through the links of the folders that hold it; nothing otherwise.
    std::optional<std::filesystem::path> resolve(std::string_view printed) const;

    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_, real_root_;
    std::optional<std::filesystem::path> data_, real_data_;
};

// A printed path as yt-dlp resolves it: "~" is the home folder, a relative path starts in its
// working folder (ours).
std::filesystem::path printed_path(std::string_view text);

// yt-dlp's working folder; without a download folder it writes there. Empty when unknown.
std::filesystem::path ytdlp_working_folder();

}  // namespace pelmo::services::download_manager
