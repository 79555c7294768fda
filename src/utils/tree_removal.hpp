#pragma once
// Removal of a folder's contents through descriptors: every step starts from a folder already
// open, a symbolic link is removed as a link and never followed, and nothing outside the folder
// is reached, whatever is renamed or swapped meanwhile.
#include <cstddef>
#include <string>
#include <vector>

#include "utils/result.hpp"

namespace pelmo::files {

struct Removed {
    std::size_t files = 0;  // files and links removed (folders are not counted)
};

// The names of the open folder's entries ("." and ".." left out).
Result<std::vector<std::string>> entry_names(int dir_fd);

// Removes everything inside the open folder `dir_fd` (which stays open and in place), at any depth,
// with a few dozen descriptors open plus one per 32 levels. An entry that cannot be removed does not stop the
// walk: everything else goes, and the first failure is the answer, with its own reason.
Result<Removed> remove_contents(int dir_fd);

}  // namespace pelmo::files
