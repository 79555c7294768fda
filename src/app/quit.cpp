#include "app/quit.hpp"

#include <chrono>
#include <cstdlib>

#include "app/logging.hpp"
#include "services/download_unfinished_files.hpp"
#include "utils/child_process.hpp"

namespace pelmo::app {

namespace {
// A killed child is normally reaped within milliseconds; this only bounds a stuck one.
constexpr std::chrono::seconds kReapLimit{2};
// Once yt-dlp is gone its output ends at once; this only bounds a reader that lags behind.
constexpr std::chrono::seconds kOutputLimit{2};
// The log's last lines are written in microseconds; this only bounds a disk that hangs.
constexpr std::chrono::seconds kLogLimit{2};
}  // namespace

void quit() {
    const auto downloads = services::download_manager::quit_running_downloads();
    process::stop_own_groups(kReapLimit);
    const auto deadline = std::chrono::steady_clock::now() + kOutputLimit;
    for (const auto& files : downloads) files->remove(deadline);
    // What was removed is in the log before the process goes.
    log::flush(std::chrono::steady_clock::now() + kLogLimit);
    std::_Exit(0);
}

}  // namespace pelmo::app
