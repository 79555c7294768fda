#include "utils/descriptors.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

namespace pelmo::descriptors {

namespace {
// Written once before any child starts, read in forked children.
rlimit given_limit{};
std::atomic<bool> limit_raised{false};
}  // namespace

void raise_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    const rlimit given = limit;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    given_limit = given;
    limit_raised.store(true, std::memory_order_release);
}

// Programs that wait with select() cannot use descriptors past 1024: a child gets what the
// process was given, as it would have without us.
void restore_for_child() {
    if (limit_raised.load(std::memory_order_acquire)) (void)::setrlimit(RLIMIT_NOFILE, &given_limit);
}

int shortage(int count) {
    std::vector<int> taken;
    taken.reserve(static_cast<std::size_t>(count > 0 ? count : 0));
    int error = 0;
    while (static_cast<int>(taken.size()) < count) {
        // The first is a fresh one: the process may have nothing open to copy.
        const int fd = taken.empty() ? ::open("/dev/null", O_RDONLY | O_CLOEXEC) : ::fcntl(taken.front(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            error = errno;
            break;
        }
        taken.push_back(fd);
    }
    for (const int fd : taken) ::close(fd);
    return error;
}

std::optional<long> available() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return std::nullopt;
    long open = -1;  // the listing's own descriptor is not the process's
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++open;
    ::closedir(dir);
    if (limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<long>(limit.rlim_cur) - open;
}

void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace pelmo::descriptors
