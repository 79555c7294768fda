#include "utils/temp_leftovers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "utils/temp_names.hpp"

namespace pelmo::files {

namespace {

// True when some process holds an fcntl lock on the file. Our writers take a flock, which the
// caller tests; this spares a file someone else locks the other way.
bool fcntl_locked(int fd) {
    struct flock query {};
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_GETLK, &query) != 0 || query.l_type != F_UNLCK;
}

// Removes `name` when it is a regular file that nobody holds, checked under its lock so that a
// writer that took the lock first keeps it, and one that comes after sees its name gone.
bool remove_if_unheld(int dir, const std::string& name) {
    // Only a regular file is opened: opening a device or a FIFO may act on it.
    struct stat before {};
    if (::fstatat(dir, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(before.st_mode)) return false;
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    // The fcntl query comes first: where flock is itself an fcntl lock (NFS), ours would answer it.
    const bool removed = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !fcntl_locked(fd) &&
                         ::flock(fd, LOCK_EX | LOCK_NB) == 0 && names_file(dir, name, fd) &&
                         ::unlinkat(dir, name.c_str(), 0) == 0;
    ::close(fd);
    return removed;
}

template <typename Ours>
int remove_unheld(const std::filesystem::path& dir, Ours ours) {
    DIR* folder = ::opendir(dir.c_str());
    if (!folder) return 0;
    int removed = 0;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (ours(name) && remove_if_unheld(::dirfd(folder), name)) ++removed;
    }
    ::closedir(folder);
    return removed;
}

}  // namespace

int remove_leftovers(const std::filesystem::path& dir, std::string_view final_name) {
    if (!is_plain_name(final_name)) return 0;
    return remove_unheld(dir, [final_name](const std::string& name) { return is_temp_name(name, final_name); });
}

int remove_leftovers_beside(const std::filesystem::path& final_path) {
    return remove_leftovers(temp_folder(final_path), final_path.filename().string());
}

int remove_all_leftovers(const std::filesystem::path& dir) { return remove_unheld(dir, is_any_temp_name); }

}  // namespace pelmo::files
