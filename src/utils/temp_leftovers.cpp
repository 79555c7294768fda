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

// Removes `name` when it is a regular file that nobody holds, checked under its lock so that a
// writer that took the lock first keeps it, and one that comes after sees its name gone.
bool remove_if_unheld(int dir, const std::string& name) {
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    const bool removed = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                         names_file(dir, name, fd) && ::unlinkat(dir, name.c_str(), 0) == 0;
    ::close(fd);
    return removed;
}

}  // namespace

int remove_leftovers(const std::filesystem::path& dir, std::string_view final_name) {
    DIR* folder = ::opendir(dir.c_str());
    if (!folder) return 0;
    int removed = 0;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (is_temp_name(name, final_name) && remove_if_unheld(::dirfd(folder), name)) ++removed;
    }
    ::closedir(folder);
    return removed;
}

}  // namespace pelmo::files
