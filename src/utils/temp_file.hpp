#pragma once
// A new file beside its final name, renamed into place once it is whole: readers never see it half
// written, and nothing is ever written through a link or file that stands at either name.
//
// The file has no name while it is written (O_TMPFILE), so a writer that is killed leaves nothing
// behind; it gets one only at the commit, just before the rename. Where the file system refuses
// such files, it is created under a name of its own (see temp_names.hpp), which a writer that is
// killed leaves behind: remove_leftovers (temp_leftovers.hpp) removes those at start. Either way
// the open file holds an exclusive flock until it is committed or abandoned, which tells a live
// writer's file from a leftover.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "utils/result.hpp"

namespace pelmo::files {

enum class ModeRule {
    less_umask,  // the process's file-creation mask applies
    exact,       // set on the open file after creating it
};

class TempFile {
public:
    // Creates the file in the final name's folder, exclusively and never through a link, with
    // `mode`. The error is the system's text.
    static Result<TempFile> create(const std::filesystem::path& final_path, unsigned mode, ModeRule rule);

    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&&) = delete;
    // Abandons the file unless it was committed.
    ~TempFile();

    Status write(std::string_view bytes);
    // Flushes it to disk and renames it over the final name; a link there is replaced, its target
    // untouched. On failure the temporary file is removed and the final name keeps what it had.
    Status commit();

    // For tests: every file takes the named way, as on a file system without O_TMPFILE.
    static void use_named_files_only(bool on);

private:
    TempFile(int dir, std::string final_name) : dir_(dir), final_(std::move(final_name)) {}
    Status open_named(unsigned mode);
    int give_name();
    void abandon();

    int dir_ = -1;       // the final name's folder
    int fd_ = -1;        // -1 once committed or abandoned
    std::string final_;  // the final name in dir_
    std::string temp_;   // the file's name in dir_ while it has one
};

}  // namespace pelmo::files
