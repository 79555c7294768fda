#include "utils/temp_file.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "utils/files.hpp"

namespace pelmo::files {

Result<TempFile> TempFile::create(const std::filesystem::path& final_path, unsigned mode, ModeRule rule) {
    std::string temp = final_path.string() + ".XXXXXX";
    // O_EXCL never opens an existing name, a link included. Created with `mode`, so the kernel
    // applies the umask; the umask itself is never touched, as other threads create files meanwhile.
    const int fd = g_mkstemp_full(temp.data(), O_RDWR | O_CLOEXEC | O_NOFOLLOW, static_cast<int>(mode));
    if (fd < 0) return make_error(os_error(errno));
    TempFile file(fd, temp, final_path);
    if (rule == ModeRule::exact && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
        const int err = errno;
        file.abandon();
        return make_error(os_error(err));
    }
    return file;
}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), temp_(std::move(other.temp_)), final_(std::move(other.final_)) {
    other.temp_.clear();
}

TempFile::~TempFile() { abandon(); }

void TempFile::abandon() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
}

Status TempFile::write(std::string_view bytes) {
    if (fd_ < 0) return make_error(os_error(EBADF));
    return write_all(fd_, bytes);
}

Status TempFile::commit() {
    if (fd_ < 0) return make_error(os_error(EBADF));
    int err = 0;
    if (::fsync(fd_) != 0) err = errno;
    if (::close(std::exchange(fd_, -1)) != 0 && !err) err = errno;
    if (!err && ::rename(temp_.c_str(), final_.c_str()) != 0) err = errno;
    if (err) {
        abandon();
        return make_error(os_error(err));
    }
    temp_.clear();
    return ok_status();
}

}  // namespace pelmo::files
