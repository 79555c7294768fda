/*
 * Keeps bytes in a temporary file without a name, held only by its descriptor and mapping, so
 * releasing both frees its space. Writes append at the descriptor's offset and add to size_, which
 * bounds both ways of reading: a mapping that view makes on demand and keeps, and positioned reads
 * in read_back. A write drops the mapping, and the next view maps the longer file.
 */
#include "utils/scratch_file.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "utils/files.hpp"

namespace pelmo::files {

Result<ScratchFile> ScratchFile::create() {
    const std::string dir = g_get_tmp_dir();
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && refuses_unnamed_files(errno)) {
        // A file system without unnamed files: the name lasts only until the unlink.
        std::string name = dir + "/pelmo-scratch-XXXXXX";
        // Fills in the X's within name itself, so the unlink below gets the name really made.
        fd = g_mkstemp_full(name.data(), O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) ::unlink(name.c_str());
    }
    if (fd < 0) return make_error(os_error(errno));
    return ScratchFile(fd);
}

ScratchFile::ScratchFile(ScratchFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)), map_(std::exchange(other.map_, nullptr)) {}

ScratchFile::~ScratchFile() {
    unmap();
    if (fd_ >= 0) ::close(fd_);
}

void ScratchFile::unmap() {
    // size_ must still be the mapped length here, so write unmaps before adding to it.
    if (map_) ::munmap(map_, size_);
    map_ = nullptr;
}

Status ScratchFile::write(std::string_view bytes) {
    if (fd_ < 0) return make_error(os_error(EBADF));
    unmap();
    PELMO_TRY(written, write_all(fd_, bytes));
    size_ += bytes.size();
    return ok_status();
}

Result<std::string_view> ScratchFile::view() {
    if (fd_ < 0) return make_error(os_error(EBADF));
    // mmap refuses a length of zero.
    if (size_ == 0) return std::string_view();
    if (!map_) {
        void* map = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_, 0);
        if (map == MAP_FAILED) return make_error(os_error(errno));
        ::madvise(map, size_, MADV_SEQUENTIAL);
        map_ = map;
    }
    return std::string_view(static_cast<const char*>(map_), size_);
}

Status ScratchFile::read_back(const std::function<Status(std::string_view)>& sink) {
    if (fd_ < 0) return make_error(os_error(EBADF));
    std::vector<char> buffer(std::size_t{1} << 20);
    for (std::size_t at = 0; at < size_;) {
        // pread leaves the offset where write appends. With full reads, 2.5 MiB goes out as pieces
        // of 1, 1 and 0.5 MiB.
        const ssize_t got = ::pread(fd_, buffer.data(), std::min(buffer.size(), size_ - at), static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return make_error(os_error(errno));
        if (got == 0) return make_error(os_error(EIO));  // shorter than what was written
        PELMO_TRY(taken, sink(std::string_view(buffer.data(), static_cast<std::size_t>(got))));
        at += static_cast<std::size_t>(got);
    }
    return ok_status();
}

}  // namespace pelmo::files
