#include "utils/scratch_file.hpp"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "utils/files.hpp"

namespace pelmo::files {

Result<ScratchFile> ScratchFile::create() {
    const std::string dir = g_get_tmp_dir();
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && refuses_unnamed_files(errno)) {
        // A file system without unnamed files: the name lasts only until the unlink.
        std::string name = dir + "/pelmo-scratch-XXXXXX";
        fd = g_mkstemp_full(name.data(), O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) ::unlink(name.c_str());
    }
    if (fd < 0) return make_error(os_error(errno));
    return ScratchFile(fd);
}

ScratchFile::ScratchFile(ScratchFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)), map_(std::exchange(other.map_, std::nullopt)) {}

ScratchFile::~ScratchFile() {
    map_.reset();
    if (fd_ >= 0) ::close(fd_);
}

Status ScratchFile::write(std::string_view bytes) {
    if (fd_ < 0) return make_error(os_error(EBADF));
    map_.reset();
    PELMO_TRY(written, write_all(fd_, bytes));
    size_ += bytes.size();
    return ok_status();
}

Result<std::string_view> ScratchFile::view() {
    if (fd_ < 0) return make_error(os_error(EBADF));
    if (!map_) {
        PELMO_TRY(mapped, FileMap::of(fd_, size_));
        map_.emplace(std::move(*mapped));
    }
    return map_->bytes();
}

}  // namespace pelmo::files
