#include "app/quit.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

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

sigset_t signal_set(const std::vector<int>& signals) {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : signals) sigaddset(&set, sig);
    return set;
}

// The thread that takes the quit signals while every other thread blocks them. The first runs the
// quit, or waits for the one that runs; from then on this thread lets that signal through, so the
// same one again ends the process at once.
void take_signals(sigset_t set) {
    int sig = 0;
    while (::sigwait(&set, &sig) != 0) {
    }
    end_at_next_quit_signal(sig);
    quit();
}

}  // namespace

void end_at_next_quit_signal(int sig) {
    struct sigaction by_default {};
    by_default.sa_handler = SIG_DFL;
    sigemptyset(&by_default.sa_mask);
    (void)::sigaction(sig, &by_default, nullptr);
    const sigset_t set = signal_set({sig});
    (void)::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

const std::vector<int>& quit_signals() {
    static const std::vector<int> signals = [] {
        std::vector<int> taken;
        for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
            struct sigaction now {};
            if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_IGN) taken.push_back(sig);
        }
        return taken;
    }();
    return signals;
}

void quit_on_signals() {
    const sigset_t set = signal_set(quit_signals());
    (void)::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    try {
        std::thread(take_signals, set).detach();
    } catch (const std::system_error&) {
        // No thread to take them: they end the process at once, as before, rather than stay pending.
        (void)::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
}

void quit() {
    static std::atomic<bool> begun{false};
    if (begun.exchange(true)) {
        // The first quit ends the process.
        for (;;) ::pause();
    }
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
