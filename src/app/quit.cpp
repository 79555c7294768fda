#include "app/quit.hpp"

#include <chrono>
#include <cstdlib>

#include "app/logging.hpp"
#include "services/download_running.hpp"
#include "utils/child_process.hpp"

namespace pelmo::app {

namespace {
// A killed child is normally reaped within milliseconds; this only bounds a stuck one.
constexpr std::chrono::seconds kReapLimit{2};
// A stopped download ends within milliseconds, and a finished one is moved out by a rename; this
// bounds a file system that hangs.
constexpr std::chrono::seconds kRunLimit{10};
// The log's last lines are written in microseconds; this only bounds a disk that hangs.
constexpr std::chrono::seconds kLogLimit{2};
}  // namespace

void quit() {
    services::download_manager::begin_quit();
    process::stop_own_groups(kReapLimit);
    // Each download ends as it would: a finished file is moved out, the rest removed.
    services::download_manager::end_running_downloads(kRunLimit);
    // A stop's removal that still runs on a thread of its own ends before the process does.
    services::download_manager::wait_for_removals();
    // What was removed is in the log before the process goes.
    log::flush(std::chrono::steady_clock::now() + kLogLimit);
    std::_Exit(0);
}

}  // namespace pelmo::app
