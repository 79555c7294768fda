/*
 * Opens a path, checks the type on the open descriptor rather than on the path, so the file
 * checked is the file read, and then streams it from the descriptor's current offset until end of
 * file.
 */
#include "utils/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "utils/files.hpp"

namespace pelmo::files {

int not_regular_error(unsigned st_mode) {
    if (S_ISREG(st_mode)) return 0;
    return S_ISDIR(st_mode) ? EISDIR : EINVAL;
}

Result<RegularFile> RegularFile::open(const std::filesystem::path& path) {
    // Non-blocking, so a FIFO is refused instead of waiting for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return make_error(os_error(errno));
    // Owns the descriptor from here on, so each error return below closes it.
    RegularFile file(fd, 0);
    struct stat st {};
    int bad = 0;
    if (::fstat(fd, &st) != 0) bad = errno;
    else if (const int kind = not_regular_error(st.st_mode)) bad = kind;
    else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) bad = errno;
    if (bad) return make_error(os_error(bad));
    // Drops the type bits: 0100644 becomes 0644.
    file.mode_ = st.st_mode & 07777;
    return file;
}

RegularFile::RegularFile(RegularFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), mode_(other.mode_) {}

RegularFile::~RegularFile() {
    if (fd_ >= 0) ::close(fd_);
}

Status RegularFile::read_to(const std::function<Status(std::string_view)>& sink) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return make_error(os_error(errno));
        if (n == 0) return ok_status();
        // The view points into buf, which the next read overwrites, so the sink must copy what it
        // keeps.
        PELMO_TRY(taken, sink(std::string_view(buf, static_cast<std::size_t>(n))));
    }
}

}  // namespace pelmo::files
