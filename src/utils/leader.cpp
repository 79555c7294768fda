#include "utils/leader.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

namespace pelmo::process {

namespace {

// Linux 6.9: the signal goes to the group that the pidfd's process leads, found through the
// kernel's own reference to that process, so it can never reach a group that took the number later.
constexpr unsigned kSignalProcessGroup = 1U << 2;

std::atomic<bool> exact_group_signals{true};

// Through syscall(): the C library's declaration lacks C linkage in some versions.
int send_signal(int pidfd, int signal, unsigned flags) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, flags));
}

std::mutex observer_mutex;
std::function<void(pid_t)>& observer() {
    static std::function<void(pid_t)> observe;
    return observe;
}

void report(pid_t group) {
    std::lock_guard lock(observer_mutex);
    if (observer()) observer()(group);
}

}  // namespace

void observe_group_signals(std::function<void(pid_t)> observe) {
    std::lock_guard lock(observer_mutex);
    observer() = std::move(observe);
}

void use_exact_group_signals(bool exact) { exact_group_signals = exact; }

Leader::Leader(pid_t pid, int pidfd, bool own_group)
    : pid_(pid), pidfd_(pidfd), own_group_(own_group), group_ours_(own_group) {}

Leader::~Leader() {
    if (pidfd_ >= 0) ::close(pidfd_);
}

// Not reaped yet, a zombie included: its number is still held by it.
bool Leader::unreaped() const {
    constexpr int kPeek = WEXITED | WNOHANG | WNOWAIT;
    siginfo_t info{};
    if (pidfd_ >= 0) {
        if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, kPeek) == 0) return true;
        if (errno != EINVAL) return false;  // ECHILD: reaped
    }
    // Linux 5.3 has pidfds but cannot wait through them.
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, kPeek) == 0;
}

// Through the pidfd the kernel reaches the group by the leader it holds, reaped or not: the members
// of a group that took the number later are never among them.
bool Leader::signal_group() {
    if (!group_ours_) return false;
    bool reported = false;
    if (pidfd_ >= 0 && exact_group_signals) {
        report(pid_);
        reported = true;
        if (send_signal(pidfd_, SIGKILL, kSignalProcessGroup) == 0) return true;
        // ESRCH: nothing of the group is left.
        if (errno != EINVAL) return false;
        exact_group_signals = false;  // an older kernel
    }
    // By number: an unreaped leader holds it, so the group is ours. What remains is the moment
    // between this check and the kill, in which the reaper thread may reap the leader; the number
    // is then free only when no member of the group is left either, and it is reached only if a new
    // process takes it and makes itself a group leader within that moment.
    if (!unreaped()) {
        group_ours_ = false;
        return false;
    }
    if (!reported) report(pid_);
    return ::kill(-pid_, SIGKILL) == 0;
}

bool Leader::kill() {
    std::lock_guard lock(mutex_);
    if (own_group_) return signal_group();
    return pidfd_ >= 0 && send_signal(pidfd_, SIGKILL, 0) == 0;
}

void Leader::ended() {
    std::lock_guard lock(mutex_);
    if (own_group_) signal_group();
    group_ours_ = false;
}

bool Leader::kill_for_quit() {
    std::lock_guard lock(mutex_);
    if (own_group_ && signal_group()) killed_for_quit_ = true;
    return killed_for_quit_;
}

bool Leader::killed_for_quit() const {
    std::lock_guard lock(mutex_);
    return killed_for_quit_;
}

}  // namespace pelmo::process
