#include "utils/files.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace pelmo::files {

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

std::string os_error(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category()) return os_error(ec.value());
    return ec.message();
}

Status create_dirs(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return make_error(os_error(ec));
    if (!std::filesystem::is_directory(dir, ec)) return make_error(os_error(EEXIST));
    return ok_status();
}

bool exists(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> read_all(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return make_error(os_error(errno));
    std::string content;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return make_error(os_error(err));
        }
        if (n == 0) break;
        content.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

Status write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return make_error(os_error(errno));
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok_status();
}

Status set_executable(const std::filesystem::path& path, const ExecutableTexts& texts) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return make_error(texts.inspect + os_error(errno));
    if (::chmod(path.c_str(), 0755) != 0) return make_error(texts.mark + os_error(errno));
    return ok_status();
}

Status write_atomic(const std::filesystem::path& path, std::string_view content) {
    // A target we may not write keeps its content and reports that, as an in-place write would.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return replace_file(path, content, 0666, ModeRule::less_umask);
    if (S_ISDIR(st.st_mode)) return make_error(os_error(EISDIR));
    if (::access(path.c_str(), W_OK) != 0) return make_error(os_error(errno));
    return replace_file(path, content, st.st_mode & 07777, ModeRule::exact);
}

Status replace_file(const std::filesystem::path& path, std::string_view content, unsigned mode, ModeRule rule) {
    std::string tmp = path.string() + ".XXXXXX";
    // Created with `mode`, so the kernel applies the process's umask; the umask itself is never
    // touched, as other threads create files meanwhile.
    const int fd = g_mkstemp_full(tmp.data(), O_RDWR | O_CLOEXEC, static_cast<int>(mode));
    if (fd < 0) return make_error(os_error(errno));
    auto fail = [&](const std::string& err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return make_error(err);
    };
    if (rule == ModeRule::exact && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(os_error(errno));
    if (auto written = write_all(fd, content); !written) return fail(written.error());
    if (::fsync(fd) != 0) return fail(os_error(errno));
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return make_error(os_error(err));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return make_error(os_error(err));
    }
    return ok_status();
}

}  // namespace pelmo::files
