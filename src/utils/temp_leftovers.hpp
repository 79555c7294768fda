#pragma once
// What a killed writer left where the file system refused unnamed temporary files.
#include <filesystem>
#include <string_view>

namespace pelmo::files {

// Removes from `dir` the regular files with a temporary name of `final_name` (of any final name
// when it is empty) that no process holds: a live TempFile keeps its file locked. Links, folders
// and special files of that name stay. Answers how many were removed.
int remove_leftovers(const std::filesystem::path& dir, std::string_view final_name);

}  // namespace pelmo::files
