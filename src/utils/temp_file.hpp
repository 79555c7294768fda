#pragma once
// A new file beside its final name, renamed into place once it is whole: readers never see it half
// written, and nothing is ever written through a link or file that stands at either name.
#include <filesystem>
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
    // Creates "<final name>.XXXXXX" in the final name's folder, exclusively and never through a
    // link, with `mode`. The error is the system's text.
    static Result<TempFile> create(const std::filesystem::path& final_path, unsigned mode, ModeRule rule);

    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&&) = delete;
    // Abandons the file unless it was committed.
    ~TempFile();

    Status write(std::string_view bytes);
    // Flushes it to disk and renames it over the final name; a link there is replaced, its target
    // untouched. On failure the temporary file is removed and the final name keeps what it had.
    Status commit();

private:
    TempFile(int fd, std::filesystem::path temp, std::filesystem::path final_path)
        : fd_(fd), temp_(std::move(temp)), final_(std::move(final_path)) {}
    void abandon();

    int fd_ = -1;
    std::filesystem::path temp_;  // empty once committed or abandoned
    std::filesystem::path final_;
};

}  // namespace pelmo::files
