#pragma once
// The name a temporary file takes where it must have one: ".<final name>.pelmo-tmp-XXXXXXXX", a
// hidden file with a fixed word of ours and eight random letters and digits. A user's backup
// ("settings.json.BAK001", "report.2024Q1") or another program's temporary file
// ("settings.json.Xy7Qz2") never has that form, so a clean-up that takes only it takes only what
// one of our writers left.
#include <filesystem>
#include <string>
#include <string_view>

namespace pelmo::files {

// True for a name a folder can hold: not empty, not "." or "..", without "/" or NUL. A path that
// ends in "/" or "/.." has no such last part, and no temporary name belongs to it.
bool is_plain_name(std::string_view name);

// The folder where a temporary file of `final_path` is made: its parent, or the working folder for
// a bare name. The final name is the path's last part.
std::filesystem::path temp_folder(const std::filesystem::path& final_path);

// A fresh random temporary name for `final_name`, a plain name. A long final name is cut so that
// the whole stays within the 255 bytes a file name may have.
std::string temp_name(std::string_view final_name);

// True when `entry` is a temporary name of `final_name`; never when `final_name` is not plain.
bool is_temp_name(std::string_view entry, std::string_view final_name);

// True when `entry` is a temporary name of some final name: for a folder all of whose files are ours.
bool is_any_temp_name(std::string_view entry);

// True when `name` in the folder `dir` is the open file `fd` (not a link to it, not another file).
bool names_file(int dir, const std::string& name, int fd);

}  // namespace pelmo::files
