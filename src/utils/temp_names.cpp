/*
 * Makes temporary names, recognises them again and tells whether a name still stands for an open
 * file. Making and matching cut the final name at the same length, so a name made from a long one
 * is still recognised; both matching tests take the entry apart through one parser.
 */
#include "utils/temp_names.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>

#include <algorithm>

namespace pelmo::files {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kWord = ".pelmo-tmp-";
constexpr std::size_t kRandomLength = 8;
constexpr std::size_t kNameMax = 255;
// What is left of a file name for the final name's part.
constexpr std::size_t kFinalPartMax = kNameMax - 1 - kWord.size() - kRandomLength;

bool is_random_part(std::string_view part) {
    return part.size() == kRandomLength &&
           std::all_of(part.begin(), part.end(), [](char c) { return kAlphabet.find(c) != std::string_view::npos; });
}

// The final name's part of a temporary name, or nothing (an empty view) when `entry` has not the form.
std::string_view final_part(std::string_view entry) {
    const std::size_t tail = kWord.size() + kRandomLength;
    // The shortest form has 21 bytes: the dot, one byte of the final name, the word's 11 and 8
    // random ones. Checked first, as the subtractions below would wrap on a shorter entry.
    if (entry.size() < 1 + 1 + tail || entry.front() != '.') return {};
    if (entry.substr(entry.size() - tail, kWord.size()) != kWord || !is_random_part(entry.substr(entry.size() - kRandomLength)))
        return {};
    return entry.substr(1, entry.size() - 1 - tail);
}

}  // namespace

bool is_plain_name(std::string_view name) {
    // The explicit length 2 keeps the NUL in the set; a bare literal would end before it.
    return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::filesystem::path temp_folder(const std::filesystem::path& final_path) {
    return final_path.has_parent_path() ? final_path.parent_path() : ".";
}

std::string temp_name(std::string_view final_name) {
    std::string name = ".";
    // At most 235 bytes (255 - 1 - 11 - 8) are kept.
    name += final_name.substr(0, kFinalPartMax);
    name += kWord;
    for (std::size_t i = 0; i < kRandomLength; ++i)
        name += kAlphabet[static_cast<std::size_t>(g_random_int_range(0, static_cast<gint32>(kAlphabet.size())))];
    return name;
}

bool is_temp_name(std::string_view entry, std::string_view final_name) {
    if (!is_plain_name(final_name)) return false;
    const std::string_view part = final_part(entry);
    return !part.empty() && part == final_name.substr(0, kFinalPartMax);
}

// An entry without the form gives an empty part, which is not a plain name.
bool is_any_temp_name(std::string_view entry) { return is_plain_name(final_part(entry)); }

bool names_file(int dir, const std::string& name, int fd) {
    // Device and inode together identify a file, and the open descriptor keeps its inode from
    // being reused meanwhile.
    struct stat named {}, open {};
    return ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open) == 0 &&
           named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

}  // namespace pelmo::files
