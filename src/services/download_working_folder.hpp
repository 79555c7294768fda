#pragma once
// Where yt-dlp works inside a private folder. A site fills in the template's fields, and yt-dlp
// keeps a value ".." or "." as it is: each part of the template can climb one folder. So yt-dlp
// starts in a chain of folders of our own, one deeper than the template has parts, and whatever
// the fields hold every path it is given ends inside the chain, never in the private folder itself
// (where only the record is written). The chain is
//     <private folder>/.qorva-pelmo-working-<depth>/w/w/…/w      (<depth> folders in all)
// so its layout reads from the private folder alone: the run and a later clean-up of a leftover
// find the same finished file and the same place for it.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "services/download_private_folder.hpp"
#include "utils/result.hpp"

namespace pelmo::services::download_manager {

// How deep yt-dlp works for a template relative to home (its folders and the file's name).
std::size_t working_depth(const std::filesystem::path& template_in_home);

// The working folder of that depth, relative to the private folder.
std::filesystem::path working_folder_of(std::size_t depth);

// The record as yt-dlp, working `depth` folders down, names it: "../../.qorva-pelmo-record".
std::string record_from_working_folder(std::size_t depth);

// Makes the chain in the open private folder `private_fd` (never through a link): the working
// folder, open.
Result<int> make_working_folder(int private_fd, std::size_t depth);

// The working folder of the open private folder `private_fd`, relative to it; nothing when the
// folder holds no chain of our form.
std::optional<std::filesystem::path> working_folder_in(int private_fd);

// The finished file yt-dlp recorded in the open private folder `private_fd`, which the system
// names `private_path` now: a regular file inside the private folder (no step of it a link),
// and its place in home, which is its path from the working folder. A recorded path that climbs
// above the working folder has no place: the file goes to home itself. Nothing without a usable
// record, or when it names anything outside the private folder or not a regular file.
std::optional<FinishedFile> recorded_finished_file(int private_fd, const std::filesystem::path& private_path);

}  // namespace pelmo::services::download_manager
