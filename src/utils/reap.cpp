/*
 * Waits until a GSubprocess has been reaped, without reaping it here. wait_reaped first sleeps on
 * the exit descriptor, if there is one, then checks in short naps, and about every 50 ms lets
 * on_tick call the wait off.
 */
#include "utils/reap.hpp"

#include <gio/gio.h>
#include <poll.h>

#include <algorithm>
#include <chrono>

namespace pelmo::process {

// GLib drops the identifier once the process is reaped, so null means reaped.
bool reaped(GSubprocess* child) { return g_subprocess_get_identifier(child) == nullptr; }

bool wait_reaped(GSubprocess* child, const std::function<bool()>& on_tick, int exit_fd,
                 const std::function<void()>& on_exit) {
    using Clock = std::chrono::steady_clock;
    constexpr std::chrono::milliseconds kTick{50};
    auto next_tick = Clock::now() + kTick;
    // Without a descriptor the naps start at once and on_exit is never called.
    bool exit_seen = exit_fd < 0;
    int nap_ms = 1;
    while (!reaped(child)) {
        const auto to_tick = std::chrono::ceil<std::chrono::milliseconds>(next_tick - Clock::now()).count();
        const int wait_ms = static_cast<int>(std::clamp<long long>(to_tick, 0, kTick.count()));
        if (!exit_seen) {
            // Until the child ends only the tick can come.
            pollfd end{exit_fd, POLLIN, 0};
            if (::poll(&end, 1, wait_ms) > 0) {
                exit_seen = true;
                if (on_exit) on_exit();
                continue;
            }
        } else {
            // An ended child is reaped within moments; without a pidfd its end is only seen here.
            ::poll(nullptr, 0, std::min(nap_ms, wait_ms));
            // Naps double from 1 ms up to 50 ms, but never run past the next tick.
            nap_ms = std::min(nap_ms * 2, static_cast<int>(kTick.count()));
        }
        if (Clock::now() < next_tick) continue;
        next_tick = Clock::now() + kTick;
        if (on_tick && !on_tick()) return false;
    }
    return true;
}

}  // namespace pelmo::process
