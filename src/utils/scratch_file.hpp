#pragma once
// A file without a name in the system's temporary folder, for data too large to hold in memory:
// nothing of it stays behind when the process ends, however it ends.
#include <cstddef>
#include <functional>
#include <string_view>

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
    // Everything written so far, handed to `sink` in pieces read from the file into a small
    // buffer: copying it costs no memory in proportion to its size. The first error ends it.
    Status read_back(const std::function<Status(std::string_view)>& sink);

private:
    explicit ScratchFile(int fd) : fd_(fd) {}
    void unmap();

    int fd_ = -1;
    std::size_t size_ = 0;
    void* map_ = nullptr;
};

}  // namespace pelmo::files
