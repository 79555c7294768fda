/*
 * Maps the start of a file for reading and unmaps it when its owner is destroyed or assigned over;
 * a null pointer with size 0 means nothing is held.
 */
#include "utils/file_map.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <utility>

#include "utils/files.hpp"

namespace pelmo::files {

Result<FileMap> FileMap::of(int fd, std::size_t size) {
    // mmap refuses a length of zero, so an empty file gets an empty map and no error.
    if (size == 0) return FileMap(nullptr, 0);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) return make_error(os_error(errno));
    ::madvise(map, size, MADV_SEQUENTIAL);
    return FileMap(map, size);
}

FileMap::FileMap(FileMap&& other) noexcept
    : map_(std::exchange(other.map_, nullptr)), size_(std::exchange(other.size_, 0)) {}

FileMap& FileMap::operator=(FileMap&& other) noexcept {
    if (this != &other) {
        release();
        map_ = std::exchange(other.map_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

FileMap::~FileMap() { release(); }

void FileMap::release() {
    if (map_) ::munmap(map_, size_);
    map_ = nullptr;
    size_ = 0;
}

}  // namespace pelmo::files
