#include "utils/process.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "utils/child_process.hpp"

namespace pelmo::process {

namespace {

// After the child has ended, its outputs are read this long for what they still hold: a process
// that left the group may keep them open for ever.
constexpr std::chrono::seconds kGrace{1};

// One output pipe of a bounded run and what is kept of it.
struct Pipe {
    int fd;
    std::string& kept;
    bool is_output;
    bool open = true;
    std::size_t owed = 0;  // bytes that were buffered at the child's end and are still to read
};

// Reads what the pipe holds now: false when it is over the output limit.
bool drain(Pipe& pipe, const Bounds& bounds, std::string& chunk) {
    const ssize_t got = ::read(pipe.fd, chunk.data(), chunk.size());
    if (got < 0) {
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) pipe.open = false;
        return true;
    }
    if (got == 0) {
        pipe.open = false;
        return true;
    }
    const auto size = static_cast<std::size_t>(got);
    pipe.owed -= std::min(pipe.owed, size);
    if (pipe.is_output) {
        if (pipe.kept.size() + size > bounds.out_limit) return false;
        pipe.kept.append(chunk.data(), size);
    } else {
        pipe.kept.append(chunk.data(), std::min(size, bounds.err_kept - std::min(bounds.err_kept, pipe.kept.size())));
        if (bounds.on_err) bounds.on_err(std::string_view(chunk.data(), size));
    }
    return true;
}

using Clock = std::chrono::steady_clock;

int poll_ms(Clock::time_point until) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Polls the open pipes and `extra_fd` (when not -1) for up to `timeout_ms`: the ready pipes are read
// once each, and `extra_ready` is set when extra_fd is readable.
enum class Polled { none, some, over_limit, failed };
Polled poll_and_drain(std::array<Pipe, 2>& pipes, int extra_fd, bool& extra_ready, int timeout_ms, const Bounds& bounds,
                      std::string& chunk) {
    std::array<pollfd, 3> polled{};
    for (std::size_t i = 0; i < pipes.size(); ++i) polled[i] = pollfd{pipes[i].open ? pipes[i].fd : -1, POLLIN, 0};
    polled[2] = pollfd{extra_fd, POLLIN, 0};
    const int ready = ::poll(polled.data(), polled.size(), timeout_ms);
    if (ready < 0) return errno == EINTR ? Polled::some : Polled::failed;
    if (ready == 0) return Polled::none;
    for (std::size_t i = 0; i < pipes.size(); ++i) {
        if (polled[i].revents == 0 || !pipes[i].open) continue;
        if (!drain(pipes[i], bounds, chunk)) return Polled::over_limit;
    }
    extra_ready = extra_ready || polled[2].revents != 0;
    return Polled::some;
}

bool any_open(const std::array<Pipe, 2>& pipes) { return pipes[0].open || pipes[1].open; }

// The child has ended: its outputs are read to their end, but past the grace only for what they
// held at its end. False when standard output passed its limit.
bool read_after_end(std::array<Pipe, 2>& pipes, const Bounds& bounds, std::string& chunk) {
    for (auto& pipe : pipes) {
        int buffered = 0;
        if (pipe.open && ::ioctl(pipe.fd, FIONREAD, &buffered) == 0) pipe.owed = static_cast<std::size_t>(std::max(buffered, 0));
    }
    const auto until = Clock::now() + kGrace;
    bool unused = false;
    while (any_open(pipes)) {
        const bool owed = (pipes[0].open && pipes[0].owed > 0) || (pipes[1].open && pipes[1].owed > 0);
        if (!owed && Clock::now() >= until) break;
        const auto polled = poll_and_drain(pipes, -1, unused, owed ? 0 : poll_ms(until), bounds, chunk);
        if (polled == Polled::over_limit) return false;
        if (polled == Polled::failed || polled == Polled::none) break;
    }
    return true;
}

}  // namespace

Result<Output> run_capture(const std::vector<std::string>& argv) {
    auto spawned = Child::spawn_piped(argv);
    if (!spawned) return make_error(spawned.error());
    Output result;
    std::array<Pipe, 2> pipes{Pipe{spawned->stdout_fd(), result.out, true}, Pipe{spawned->stderr_fd(), result.err, false}};
    const Bounds whole{SIZE_MAX, SIZE_MAX, std::chrono::milliseconds::max()};
    std::string chunk(64 * 1024, '\0');
    bool unused = false;
    // Both pipes are read together to their end.
    while (any_open(pipes) && poll_and_drain(pipes, -1, unused, -1, whole, chunk) != Polled::failed) {
    }
    if (auto status = spawned->wait()) {
        result.exited = status->exited;
        result.exit_code = status->code;
    }
    return result;
}

Result<Output> run_bounded(const std::vector<std::string>& argv, const Bounds& bounds) {
    const auto deadline = Clock::now() + bounds.time_limit;
    auto spawned = Child::spawn_piped(argv, Child::Group::own);
    if (!spawned) return make_error(spawned.error());
    Child& child = *spawned;

    Output result;
    std::array<Pipe, 2> pipes{Pipe{child.stdout_fd(), result.out, true}, Pipe{child.stderr_fd(), result.err, false}};
    for (auto& pipe : pipes) pipe.open = pipe.fd >= 0;
    std::string chunk(64 * 1024, '\0');
    // The child's end is seen through its pidfd; without one, through the end of both outputs.
    const int exit_fd = child.exit_fd();
    bool ended = false;
    bool stop = false;
    while (!stop && !ended && (exit_fd >= 0 || any_open(pipes))) {
        // Checked before every poll: a stream that never pauses must not outlast the limit.
        if (Clock::now() >= deadline) {
            result.stopped = Output::Stopped::time_limit;
            break;
        }
        const auto polled = poll_and_drain(pipes, exit_fd, ended, poll_ms(deadline), bounds, chunk);
        if (polled == Polled::over_limit) result.stopped = Output::Stopped::output_limit;
        // Nothing more can be read: the child is not waited for without a bound.
        stop = polled == Polled::over_limit || polled == Polled::failed;
    }
    if (stop || result.stopped != Output::Stopped::no) {
        child.kill();
    } else if (ended) {
        child.ended();
        if (!child.stopped_by_quit() && !read_after_end(pipes, bounds, chunk)) result.stopped = Output::Stopped::output_limit;
    }
    // A child that closed its outputs and lives on is held to the same limit.
    const auto out_of_time = [&] {
        if (Clock::now() < deadline) return false;
        if (result.stopped == Output::Stopped::no) result.stopped = Output::Stopped::time_limit;
        return true;
    };
    // A failed wait leaves the end unknown, which reads as no success.
    if (auto status = child.wait(ended ? std::function<bool()>() : out_of_time)) {
        result.exited = status->exited;
        result.exit_code = status->code;
    }
    if (child.stopped_by_quit() && result.stopped == Output::Stopped::no) result.stopped = Output::Stopped::quit;
    return result;
}

}  // namespace pelmo::process
