/*
 * Lays out the chain of folders yt-dlp runs in and later finds the finished file inside it. The
 * depth ties both halves together: it is computed from the template, written into the top folder's
 * name when the chain is made, and read back from that name afterwards, so nothing else has to be
 * remembered. The lookup rebuilds the chain's path from that depth and resolves the recorded path
 * against it.
 */
#include "services/download_working_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>
#include <string_view>

#include "services/download_manager.hpp"
#include "services/download_record.hpp"
#include "utils/files.hpp"
#include "utils/paths.hpp"
#include "utils/tree_removal.hpp"

namespace pelmo::services::download_manager {

namespace {

constexpr std::string_view kTopPrefix = ".qorva-pelmo-working-";
constexpr std::string_view kLink = "w";
// Deeper than any path the system can name ("w/" is two bytes of 4,096): a larger number is not ours.
constexpr std::size_t kMaxDepth = 2048;

std::string top_name(std::size_t depth) { return std::string(kTopPrefix) + std::to_string(depth); }

// The depth a top folder's name gives; nothing for any other name.
std::optional<std::size_t> depth_of(std::string_view name) {
    if (!name.starts_with(kTopPrefix)) return std::nullopt;
    const std::string_view digits = name.substr(kTopPrefix.size());
    // A leading zero is refused because top_name never writes one: "03" would otherwise be read as
    // depth 3 and lead to a folder whose name ends in "3".
    if (digits.empty() || digits.front() == '0') return std::nullopt;
    std::size_t depth = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), depth);
    // from_chars reports overflow as an error and stops at the first non-digit, so "4x" ends one
    // character early and is refused.
    if (error != std::errc{} || end != digits.data() + digits.size() || depth > kMaxDepth) return std::nullopt;
    return depth;
}

// Whether `relative` below the open folder `dir_fd` is a regular file, reached without following a
// link at any step, as the move reaches it.
bool is_file_at(int dir_fd, const std::filesystem::path& relative) {
    const auto folder = open_folders(dir_fd, relative.parent_path(), Missing::fail, Links::refuse);
    if (!folder) return false;
    const Fd folder_fd(*folder);
    struct stat st {};
    return ::fstatat(folder_fd.get(), relative.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::size_t working_depth(const std::filesystem::path& template_in_home) {
    std::size_t parts = 0;
    for (auto part = template_in_home.begin(); part != template_in_home.end(); ++part) ++parts;
    // The extra folder keeps the deepest climb inside the chain: a template of 3 parts gives depth
    // 4, and three ".." from there end in the top folder, still one level below the private
    // folder.
    return parts + 1;
}

std::filesystem::path working_folder_of(std::size_t depth) {
    std::filesystem::path relative = top_name(depth);
    for (std::size_t i = 1; i < depth; ++i) relative /= kLink;
    return relative;
}

std::string record_from_working_folder(std::size_t depth) {
    std::string up;
    for (std::size_t i = 0; i < depth; ++i) up += "../";
    return up + std::string(kRecordName);
}

Result<int> make_working_folder(int private_fd, std::size_t depth) {
    // Depth 0 would give a name ending in "-0", which depth_of refuses, and the upper bound is the
    // one depth_of applies, so a name made here can be read back.
    if (depth == 0 || depth > kMaxDepth) return make_error(files::os_error(ENAMETOOLONG));
    return open_folders(private_fd, working_folder_of(depth), Missing::make, Links::refuse);
}

std::optional<std::filesystem::path> working_folder_in(int private_fd) {
    const auto names = files::entry_names(private_fd);
    if (!names) return std::nullopt;
    std::optional<std::size_t> found;
    for (const auto& name : *names) {
        const auto depth = depth_of(name);
        if (!depth) continue;
        // Only we make entries here: a second chain is not of our making.
        if (found) return std::nullopt;
        struct stat st {};
        if (::fstatat(private_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
        found = depth;
    }
    if (!found) return std::nullopt;
    return working_folder_of(*found);
}

std::optional<FinishedFile> recorded_finished_file(int private_fd, const std::filesystem::path& private_path) {
    const auto working = working_folder_in(private_fd);
    const auto record = read_regular(private_fd, std::string(kRecordName), kRecordLimit);
    if (!working || !record) return std::nullopt;
    const auto recorded = last_recorded_path(*record);
    if (!recorded) return std::nullopt;
    // A relative record is taken from yt-dlp's working folder.
    const std::filesystem::path working_path = private_path / *working;
    const std::filesystem::path path(*recorded);
    // With the chain at ".qorva-pelmo-working-3/w/w", a record of "Music/a.mp3" gives the place
    // "Music/a.mp3", while "../a.mp3" lands one folder up, still inside the private folder, and
    // gives "../a.mp3".
    const std::filesystem::path normal = paths::normal(path.is_relative() ? working_path / path : path);
    if (!paths::is_within(private_path, normal) || normal == private_path || normal == private_path / kRecordName)
        return std::nullopt;
    FinishedFile finished{normal.lexically_relative(private_path), normal.lexically_relative(working_path), {}};
    // Looked up from the open descriptor and not through `private_path`, so renaming the private
    // folder meanwhile does not lead to another file.
    if (!is_file_at(private_fd, finished.file)) return std::nullopt;
    if (!paths::is_within(working_path, normal)) {
        finished.unplaced = "a name the site chose climbs above the template's place";
    }
    return finished;
}

}  // namespace pelmo::services::download_manager
