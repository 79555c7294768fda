#include "utils/temp_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <utility>

#include "utils/files.hpp"
#include "utils/temp_names.hpp"

namespace pelmo::files {

namespace {

std::atomic<bool> g_named_only{false};

// Tries before giving up on finding a free name: a clash is already rare with one.
constexpr int kNameAttempts = 100;

// Held until the file is committed or abandoned: the start-up clean-up never removes a locked file.
void lock_exclusive(int fd) {
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
}

}  // namespace

void TempFile::use_named_files_only(bool on) { g_named_only = on; }

Result<TempFile> TempFile::create(const std::filesystem::path& final_path, unsigned mode, ModeRule rule) {
    const std::filesystem::path folder = temp_folder(final_path);
    const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return make_error(os_error(errno));
    TempFile file(dir, final_path.filename().string());
    // "folder/" names the folder itself: there is no file to replace, and no temporary name for it.
    if (!is_plain_name(file.final_)) return make_error(os_error(EISDIR));
    // Created with `mode`, so the kernel applies the umask; the umask itself is never touched, as
    // other threads create files meanwhile.
    bool named = g_named_only;
    if (!named) {
        file.fd_ = ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, static_cast<mode_t>(mode));
        if (file.fd_ < 0 && !refuses_unnamed_files(errno)) return make_error(os_error(errno));
        if (file.fd_ >= 0) lock_exclusive(file.fd_);
        named = file.fd_ < 0;
    }
    if (named) {
        PELMO_TRY(opened, file.open_named(mode));
    }
    if (rule == ModeRule::exact && ::fchmod(file.fd_, static_cast<mode_t>(mode)) != 0) return make_error(os_error(errno));
    return file;
}

Status TempFile::open_named(unsigned mode) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::string name = temp_name(final_);
        // O_EXCL never opens an existing name, a link included.
        const int fd = ::openat(dir_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return make_error(os_error(errno));
        lock_exclusive(fd);
        // Another process's start-up clean-up may have taken it for a leftover before the lock was
        // ours; then it is gone and another name is tried.
        if (names_file(dir_, name, fd)) {
            fd_ = fd;
            temp_ = std::move(name);
            return ok_status();
        }
        ::close(fd);
    }
    return make_error(os_error(EEXIST));
}

// Links the unnamed file to a fresh name in its folder; 0 or the errno value.
int TempFile::give_name() {
    const std::string by_proc = "/proc/self/fd/" + std::to_string(fd_);
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::string name = temp_name(final_);
        int err = ::linkat(fd_, "", dir_, name.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
        // Linking the descriptor itself needs CAP_DAC_READ_SEARCH; its /proc entry does not.
        if (err == ENOENT || err == EPERM)
            err = ::linkat(AT_FDCWD, by_proc.c_str(), dir_, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
        if (err == 0) {
            temp_ = std::move(name);
            return 0;
        }
        if (err != EEXIST) return err;
    }
    return EEXIST;
}

TempFile::TempFile(TempFile&& other) noexcept
    : dir_(std::exchange(other.dir_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      final_(std::move(other.final_)),
      temp_(std::move(other.temp_)) {
    other.temp_.clear();
}

TempFile::~TempFile() { abandon(); }

void TempFile::abandon() {
    if (!temp_.empty()) ::unlinkat(dir_, temp_.c_str(), 0);
    temp_.clear();
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (dir_ >= 0) ::close(std::exchange(dir_, -1));
}

Status TempFile::write(std::string_view bytes) {
    if (fd_ < 0) return make_error(os_error(EBADF));
    return write_all(fd_, bytes);
}

Status TempFile::commit() {
    if (fd_ < 0) return make_error(os_error(EBADF));
    int err = ::fsync(fd_) == 0 ? 0 : errno;
    if (!err && temp_.empty()) err = give_name();
    // Renamed while still open and locked, so no clean-up can take the new name for a leftover.
    if (!err && ::renameat(dir_, temp_.c_str(), dir_, final_.c_str()) != 0) err = errno;
    if (err) {
        abandon();
        return make_error(os_error(err));
    }
    temp_.clear();
    abandon();
    return ok_status();
}

}  // namespace pelmo::files
