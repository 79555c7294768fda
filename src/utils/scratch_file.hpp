#pragma once
// A file without a name in the system's temporary folder, for data too large to hold in memory:
// nothing of it stays behind when the process ends, however it ends.
#include <cstddef>
#include <optional>
#include <string_view>

#include "utils/file_map.hpp"
#include "utils/result.hpp"

namespace pelmo::files {

class ScratchFile {
public:
    // The error is the system's text.
    static Result<ScratchFile> create();

    ScratchFile(ScratchFile&& other) noexcept;
    ScratchFile& operator=(ScratchFile&&) = delete;
    ~ScratchFile();

    Status write(std::string_view bytes);
    // Everything written so far, mapped read-only: the pages come from the file as they are read.
    // Valid until the next write or the end of this object.
    Result<std::string_view> view();

private:
    explicit ScratchFile(int fd) : fd_(fd) {}

    int fd_ = -1;
    std::size_t size_ = 0;
    std::optional<FileMap> map_;
};

}  // namespace pelmo::files
