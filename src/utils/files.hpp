#pragma once
// File helpers with error texts from the system.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "utils/regular_file.hpp"
#include "utils/result.hpp"
#include "utils/temp_file.hpp"
#include "utils/temp_leftovers.hpp"

namespace pelmo::files {

// The system's description of an errno value, e.g. "Permission denied (os error 13)".
std::string os_error(int err);
std::string os_error(const std::error_code& ec);

// Creates the folder and its missing parents (0777 less the umask); an existing folder is fine.
Status create_dirs(const std::filesystem::path& dir);

// True when the path's metadata can be read, following links (a dangling link counts as missing).
bool exists(const std::filesystem::path& path);

// Reads a whole regular file (see RegularFile::open); nothing when it holds more than `limit`
// bytes, and then the reading stops there.
Result<std::optional<std::string>> read_up_to(const std::filesystem::path& path, std::size_t limit);

// The file a chain of links at `path` ends in (missing or not a link); a relative target counts
// from its link's folder.
Result<std::filesystem::path> resolve_links(std::filesystem::path path);

// What write_atomic does with a symbolic link at the path.
enum class Links {
    replace,  // the new file takes the link's place; the link's target is untouched
    follow,   // the file the links lead to is replaced, in its own folder; the links stay
};

// Replaces the file's content atomically: a temporary file in the same folder, then rename.
// Only a regular file or a missing one is replaced (a link too, with Links::replace): anything
// else, and a file that cannot be opened for writing, fails and is left alone. No temporary file
// is ever left behind. An existing file keeps its mode; a new one gets 0666 less the umask.
Status write_atomic(const std::filesystem::path& path, std::string_view content, Links links);

// How a file system (or a kernel) without unnamed files (O_TMPFILE) answers the open.
bool refuses_unnamed_files(int err);

// Writes all of `content` to `fd`, again after an interruption.
Status write_all(int fd, std::string_view content);

// How a caller words set_executable's two failures; the system's text follows each.
struct ExecutableTexts {
    std::string inspect;
    std::string mark;
};

// Gives an existing file mode 0755.
Status set_executable(const std::filesystem::path& path, const ExecutableTexts& texts);

// Writes a temporary file beside `path` with `mode`, then renames it over `path`. Needs no write
// access to the old file (only to its folder), so it can replace a running executable. On
// failure `path` is untouched and no temporary file is left behind.
Status replace_file(const std::filesystem::path& path, std::string_view content, unsigned mode, ModeRule rule);

}  // namespace pelmo::files
