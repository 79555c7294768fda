#pragma once
// Waiting for GLib's reaper to take a child without a descriptor or a GLib object of our own, so
// that a wait holds at the limit of open files too: GLib's own waits make a main context, whose
// wakeup needs a descriptor, and end the process when they cannot have one.
#include <functional>

typedef struct _GSubprocess GSubprocess;

namespace pelmo::process {

// Whether GLib's reaper has taken the child: its status can be read from then on.
bool reaped(GSubprocess* child);

// Waits until the child has been reaped. `on_tick`, when given, runs about every 50 ms meanwhile;
// when it answers false the wait is given up and the answer is false. `on_exit` runs once `exit_fd`
// (when not -1) is readable, which may be before the reaper has taken the child.
bool wait_reaped(GSubprocess* child, const std::function<bool()>& on_tick = {}, int exit_fd = -1,
                 const std::function<void()>& on_exit = {});

}  // namespace pelmo::process
