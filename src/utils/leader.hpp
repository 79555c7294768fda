#pragma once
// One started child as the system names it: its pid, and a pidfd that refers to that very process,
// never to another that takes its number later. Every signal to a child, or to the process group it
// leads, goes through here, so the number of a reaped child is never signalled.
#include <sys/types.h>

#include <functional>
#include <mutex>

namespace pelmo::process {

class Leader {
public:
    // Takes `pidfd` (-1 when the system gave none). With `own_group` the child leads a new group.
    Leader(pid_t pid, int pidfd, bool own_group);
    ~Leader();
    Leader(const Leader&) = delete;
    Leader& operator=(const Leader&) = delete;

    pid_t pid() const { return pid_; }
    // Readable once the child has ended (reaped or not); -1 when there is no pidfd.
    int exit_fd() const { return pidfd_; }
    bool has_pidfd() const { return pidfd_ >= 0; }
    bool own_group() const { return own_group_; }

    // SIGKILL to the child itself, or to its whole group while that is still ours. True when a
    // signal went out.
    bool kill();

    // The child has ended: what it left of its group is killed now, once, and the group is never
    // signalled again (its number may soon belong to another process).
    void ended();

    // kill() for the end of the application, remembered when it signalled.
    bool kill_for_quit();
    bool killed_for_quit() const;

private:
    bool unreaped() const;
    bool signal_group();  // mutex_ held

    mutable std::mutex mutex_;
    const pid_t pid_;
    const int pidfd_;
    const bool own_group_;
    bool group_ours_;
    bool killed_for_quit_ = false;
};

// For tests: every signal about to be sent to a group is reported with the group's number; with `exact` false
// the group is signalled by its number after the leader check, as on a kernel that cannot signal a
// group through the leader's pidfd.
void observe_group_signals(std::function<void(pid_t)> observer);
void use_exact_group_signals(bool exact);

}  // namespace pelmo::process
