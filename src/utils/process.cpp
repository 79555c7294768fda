#include "utils/process.hpp"

#include <gio/gio.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>

#include "utils/child_process.hpp"
#include "utils/spawn.hpp"

namespace pelmo::process {

namespace {
std::string bytes_text(GBytes* bytes) {
    if (!bytes) return {};
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    return std::string(data ? data : "", size);
}

// One output pipe of a bounded run and what is kept of it.
struct Pipe {
    int fd;
    std::string& kept;
    bool open = true;
};

// Reads what the pipe holds now: false when it is over the output limit.
bool drain(Pipe& pipe, bool is_output, const Bounds& bounds, std::string& chunk) {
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
    if (is_output) {
        if (pipe.kept.size() + size > bounds.out_limit) return false;
        pipe.kept.append(chunk.data(), size);
    } else {
        pipe.kept.append(chunk.data(), std::min(size, bounds.err_kept - std::min(bounds.err_kept, pipe.kept.size())));
    }
    return true;
}

}  // namespace

Result<Output> run_capture(const std::vector<std::string>& argv) {
    auto started = start(argv, Outputs::piped);
    if (!started) return make_error(started.error());
    GSubprocess* child = started->child.get();
    g_autoptr(GBytes) out = nullptr;
    g_autoptr(GBytes) err = nullptr;
    g_autoptr(GError) error = nullptr;
    // Reads both pipes together and reaps the child.
    if (!g_subprocess_communicate(child, nullptr, nullptr, &out, &err, &error))
        g_subprocess_wait(child, nullptr, nullptr);
    Output result;
    result.out = bytes_text(out);
    result.err = bytes_text(err);
    result.exited = g_subprocess_get_if_exited(child);
    result.exit_code = result.exited ? g_subprocess_get_exit_status(child) : -1;
    return result;
}

Result<Output> run_bounded(const std::vector<std::string>& argv, const Bounds& bounds) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + bounds.time_limit;
    auto spawned = Child::spawn_piped(argv, Child::Group::own);
    if (!spawned) return make_error(spawned.error());
    Child& child = *spawned;

    Output result;
    std::array<Pipe, 2> pipes{Pipe{child.stdout_fd(), result.out}, Pipe{child.stderr_fd(), result.err}};
    for (auto& pipe : pipes) pipe.open = pipe.fd >= 0;
    std::string chunk(64 * 1024, '\0');
    bool stop = false;
    while (!stop && (pipes[0].open || pipes[1].open)) {
        // Checked before every poll: a stream that never pauses must not outlast the limit.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            result.stopped = Output::Stopped::time_limit;
            break;
        }
        std::array<pollfd, 2> polled{};
        for (std::size_t i = 0; i < pipes.size(); ++i) polled[i] = pollfd{pipes[i].open ? pipes[i].fd : -1, POLLIN, 0};
        const int ready = ::poll(polled.data(), polled.size(), static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (ready < 0) {
            // Nothing more can be read: the child is not waited for without a bound.
            stop = errno != EINTR;
            continue;
        }
        for (std::size_t i = 0; i < pipes.size() && !stop; ++i) {
            if (polled[i].revents == 0 || !pipes[i].open) continue;
            if (!drain(pipes[i], i == 0, bounds, chunk)) {
                result.stopped = Output::Stopped::output_limit;
                stop = true;
            }
        }
    }
    if (stop || result.stopped != Output::Stopped::no) child.kill();
    // A child that closed its outputs and lives on is held to the same limit.
    const auto out_of_time = [&] {
        if (Clock::now() < deadline) return false;
        if (result.stopped == Output::Stopped::no) result.stopped = Output::Stopped::time_limit;
        return true;
    };
    // A failed wait leaves the end unknown, which reads as no success.
    if (auto status = child.wait(out_of_time)) {
        result.exited = status->exited;
        result.exit_code = status->code;
    }
    return result;
}

}  // namespace pelmo::process
