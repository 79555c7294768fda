#pragma once
// The process's open files: the limit, raised at start, and the room a step needs before it takes
// descriptors, so that a step refused for want of them fails alone and never halfway inside GLib,
// which ends the process when it cannot make a descriptor it wants.
#include <optional>
#include <utility>

namespace pelmo::descriptors {

// Raises the soft limit of open files to the hard one. The limit the process was given is kept for
// the programs it starts (restore_for_child).
void raise_limit();

// In a forked child before it runs its program: the soft limit the process was given, when
// raise_limit() changed it. Only async-signal-safe calls.
void restore_for_child();

// 0 when `count` more descriptors can be opened now; else the error that refused one (EMFILE,
// ENFILE).
int shortage(int count);

// How many more descriptors the soft limit allows now; nothing when that cannot be known.
std::optional<long> available();

// One open descriptor, closed with its owner.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    // The descriptor, no longer closed here.
    int release() { return std::exchange(fd_, -1); }
    void reset();

private:
    int fd_;
};

}  // namespace pelmo::descriptors
