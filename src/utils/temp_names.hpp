#pragma once
// The names temporary files take beside their final name: "<final name>.XXXXXX", where the six
// characters are letters and digits with at least one capital and one digit. Common suffixes
// such as ".backup" or ".before" never have that form, so a file of the user's is never taken for
// one of ours.
#include <string>
#include <string_view>

namespace pelmo::files {

// A fresh random name for a temporary file of `final_name`.
std::string temp_name(std::string_view final_name);

// True when `entry` is a temporary name of `final_name`; of any final name when that is empty.
bool is_temp_name(std::string_view entry, std::string_view final_name);

// True when `name` in the folder `dir` is the open file `fd` (not a link to it, not another file).
bool names_file(int dir, const std::string& name, int fd);

}  // namespace pelmo::files
