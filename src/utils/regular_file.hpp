#pragma once
// A regular file open for reading. Opening never blocks: a FIFO or a device is refused instead of
// waiting for a writer.
#include <filesystem>
#include <functional>
#include <string_view>

#include "utils/result.hpp"

namespace pelmo::files {

// 0 for a regular file's st_mode; else the errno value whose text reports it: EISDIR for a folder,
// EINVAL for a FIFO, device or socket.
int not_regular_error(unsigned st_mode);

class RegularFile {
public:
    // Follows links. Anything but a regular file fails (see not_regular_error).
    static Result<RegularFile> open(const std::filesystem::path& path);

    RegularFile(RegularFile&& other) noexcept;
    RegularFile& operator=(RegularFile&&) = delete;
    ~RegularFile();

    // The permission bits (07777).
    unsigned mode() const { return mode_; }

    // Streams the rest of the file to `sink`; the system's text, or the sink's own error.
    Status read_to(const std::function<Status(std::string_view)>& sink);

private:
    RegularFile(int fd, unsigned mode) : fd_(fd), mode_(mode) {}

    int fd_ = -1;
    unsigned mode_ = 0;
};

}  // namespace pelmo::files
