#include "utils/tree_removal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "utils/files.hpp"

namespace pelmo::files {

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

// Read from our own duplicate of the descriptor, so the caller's stays as it was.
Result<std::vector<std::string>> entry_names(int dir_fd) {
    const int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return make_error(os_error(errno));
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(copy));
    if (!dir) {
        const int err = errno;
        ::close(copy);
        return make_error(os_error(err));
    }
    ::rewinddir(dir.get());
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
        errno = 0;
    }
    if (errno != 0) return make_error(os_error(errno));
    return names;
}

namespace {

Status remove_in(int dir_fd, int depth_left, Removed& removed) {
    auto names = entry_names(dir_fd);
    if (!names) return make_error(names.error());
    for (const auto& name : *names) {
        // A file or a link goes as it is; only a real folder (never a link to one) is entered.
        if (::unlinkat(dir_fd, name.c_str(), 0) == 0) {
            ++removed.files;
            continue;
        }
        if (errno == ENOENT) continue;
        if (errno != EISDIR && errno != EPERM) return make_error(os_error(errno));
        if (depth_left <= 0) return make_error(os_error(ELOOP));
        const int sub = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) return make_error(os_error(errno));
        auto inner = remove_in(sub, depth_left - 1, removed);
        ::close(sub);
        if (!inner) return inner;
        if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return make_error(os_error(errno));
    }
    return ok_status();
}

}  // namespace

Result<Removed> remove_contents(int dir_fd, int depth_limit) {
    Removed removed;
    auto done = remove_in(dir_fd, depth_limit, removed);
    if (!done) return make_error(done.error());
    return removed;
}

}  // namespace pelmo::files
