#include "utils/temp_names.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>

#include <algorithm>

namespace pelmo::files {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kRandomLength = 6;

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_random_part(std::string_view part) {
    return part.size() == kRandomLength &&
           std::all_of(part.begin(), part.end(), [](char c) { return kAlphabet.find(c) != std::string_view::npos; }) &&
           std::any_of(part.begin(), part.end(), is_upper) && std::any_of(part.begin(), part.end(), is_digit);
}

}  // namespace

std::string temp_name(std::string_view final_name) {
    std::string part(kRandomLength, ' ');
    do {
        for (char& c : part) c = kAlphabet[static_cast<std::size_t>(g_random_int_range(0, static_cast<gint32>(kAlphabet.size())))];
    } while (!is_random_part(part));
    return std::string(final_name) + "." + part;
}

bool is_temp_name(std::string_view entry, std::string_view final_name) {
    if (entry.size() < kRandomLength + 2 || entry[entry.size() - kRandomLength - 1] != '.') return false;
    const std::string_view stem = entry.substr(0, entry.size() - kRandomLength - 1);
    if (!final_name.empty() && stem != final_name) return false;
    return is_random_part(entry.substr(entry.size() - kRandomLength));
}

bool names_file(int dir, const std::string& name, int fd) {
    struct stat named {}, open {};
    return ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open) == 0 &&
           named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

}  // namespace pelmo::files
