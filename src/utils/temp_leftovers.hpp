#pragma once
// What a killed writer left where the file system refused unnamed temporary files.
#include <filesystem>
#include <string_view>

namespace pelmo::files {

// Removes from `dir` the regular files with a temporary name of `final_name` (temp_names.hpp) that
// no process holds: a live TempFile keeps its file flock-ed, and a file under an fcntl lock is
// left too. Links, folders and special files of that name stay, and so does everything when
// `final_name` is not a plain name (the last part of "pelmo/" is empty: no name at all, never any
// name). Answers how many were removed.
int remove_leftovers(const std::filesystem::path& dir, std::string_view final_name);

// The same for what a writer of `final_path` (a TempFile) leaves, in the folder where it writes.
// A link at `final_path` is not followed: the writer replaces the link itself.
int remove_leftovers_beside(const std::filesystem::path& final_path);

// The same for the temporary names of every final name: for a folder all of whose files are ours.
int remove_all_leftovers(const std::filesystem::path& dir);

}  // namespace pelmo::files
