#include "utils/descriptors.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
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

namespace {

// The descriptors below the soft limit that are open, and that limit; nothing when the listing
// cannot be read (`error` says why). Counting takes one descriptor, where trying to open `count`
// of them would take that many from whatever else runs.
struct Count {
    long open = 0;
    long limit = 0;
};
std::optional<Count> count_open(int& error) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        error = errno;
        return std::nullopt;
    }
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) {
        error = errno;
        return std::nullopt;
    }
    Count count;
    count.limit = limit.rlim_cur > static_cast<rlim_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(limit.rlim_cur);
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const long fd = std::strtol(entry->d_name, nullptr, 10);
        // One past the limit is never in the way: the system hands out the lowest free number.
        if (fd != ::dirfd(dir) && fd < count.limit) ++count.open;
    }
    ::closedir(dir);
    return count;
}

// Without the listing: `count` descriptors are opened and closed again.
int shortage_by_opening(int count) {
    std::vector<int> taken;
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

}  // namespace

int shortage(int count) {
    int error = 0;
    const auto counted = count_open(error);
    if (!counted) return error == EMFILE || error == ENFILE ? error : shortage_by_opening(count);
    return counted->limit - counted->open >= count ? 0 : EMFILE;
}

std::optional<long> available() {
    int error = 0;
    const auto counted = count_open(error);
    if (!counted) return std::nullopt;
    return counted->limit - counted->open;
}

void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace pelmo::descriptors
