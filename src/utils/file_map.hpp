#pragma once
// The bytes of an open file mapped read-only: the pages come from the file as they are read, so a
// large file costs no heap.
#include <cstddef>
#include <string_view>

#include "utils/result.hpp"

namespace pelmo::files {

class FileMap {
public:
    // Maps the first `size` bytes of `fd` (nothing for 0), read in order. The error is the system's text.
    static Result<FileMap> of(int fd, std::size_t size);

    FileMap(FileMap&& other) noexcept;
    FileMap& operator=(FileMap&& other) noexcept;
    ~FileMap();

    std::string_view bytes() const { return {static_cast<const char*>(map_), size_}; }

private:
    FileMap(void* map, std::size_t size) : map_(map), size_(size) {}
    void release();

    void* map_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace pelmo::files
