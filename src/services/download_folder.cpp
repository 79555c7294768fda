// The one rule that decides whether a path yt-dlp printed belongs to the download.
#include "services/download_folder.hpp"

#include <glib.h>
#include <stdlib.h>

#include <system_error>

#include "utils/paths.hpp"

namespace pelmo::services::download_manager {

namespace {

// An absolute template replaces the download folder: its folders before the first field.
std::filesystem::path leading_folder(const std::filesystem::path& output_template) {
    std::filesystem::path lead;
    for (auto part = output_template.begin(); part != output_template.end(); ++part) {
        if (std::next(part) == output_template.end() || part->native().find('%') != std::string::npos) break;
        lead /= *part;
    }
    return lead;
}

std::filesystem::path start_folder(const std::string& download_dir, const std::string& filename_template) {
    const std::filesystem::path output_template(filename_template);
    if (output_template.is_absolute()) return leading_folder(output_template);
    if (download_dir.empty()) return ytdlp_working_folder();
    return printed_path(download_dir);
}

// Through the links on the way, as the system goes. A folder that exists, the common case, takes
// one call; for one yet to be made, the part that exists decides.
std::optional<std::filesystem::path> real_path(const std::filesystem::path& path) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
        std::filesystem::path found(real);
        ::free(real);
        return found;
    }
    std::error_code ec;
    auto real = std::filesystem::weakly_canonical(path, ec);
    if (ec) return std::nullopt;
    return paths::normal(real);
}

// Strictly inside `root` and nowhere in `data`.
bool belongs(const std::filesystem::path& path, const std::filesystem::path& root,
             const std::optional<std::filesystem::path>& data) {
    return path != root && paths::is_within(root, path) && !(data && paths::is_within(*data, path));
}

}  // namespace

DownloadFolder::DownloadFolder(const std::string& download_dir, const std::string& filename_template,
                               const std::optional<std::filesystem::path>& data_dir)
    : root_(paths::normal(start_folder(download_dir, filename_template))) {
    if (auto real = real_path(root_)) real_root_ = *real;
    std::error_code ec;
    if (data_dir && !data_dir->empty()) {
        data_ = paths::normal(std::filesystem::absolute(*data_dir, ec));
        real_data_ = real_path(*data_).value_or(*data_);
    }
}

std::optional<std::filesystem::path> DownloadFolder::resolve(std::string_view printed) const {
    if (printed.empty() || !root_.is_absolute() || !real_root_.is_absolute()) return std::nullopt;
    // Acted on as printed, so the system resolves it as the check below did.
    const std::filesystem::path path = printed_path(printed);
    const std::filesystem::path name = path.filename();
    if (!path.is_absolute() || name.empty() || name == "." || name == "..") return std::nullopt;
    if (!belongs(paths::normal(path), root_, data_)) return std::nullopt;
    // Through the links on the way, as the system goes (".." after a link leaves the link's target).
    // A file printed right in the folder, the common case, needs no second look at it.
    const auto folder = path.parent_path() == root_ ? std::optional(real_root_) : real_path(path.parent_path());
    if (!folder || !belongs(*folder / name, real_root_, real_data_)) return std::nullopt;
    return path;
}

std::filesystem::path ytdlp_working_folder() {
    std::error_code ec;
    auto here = std::filesystem::current_path(ec);
    return ec ? std::filesystem::path() : here;
}

std::filesystem::path printed_path(std::string_view text) {
    std::filesystem::path path;
    if (text != "~" && !text.starts_with("~/")) path = std::string(text);
    else if (text.size() <= 2) path = g_get_home_dir();
    else path = std::filesystem::path(g_get_home_dir()) / std::string(text.substr(2));
    return path.is_relative() ? ytdlp_working_folder() / path : path;
}

}  // namespace pelmo::services::download_manager
