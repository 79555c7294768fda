#pragma once
// A child process run to its end with both outputs captured: standard input from the null device,
// the application's environment and working folder; with no bound, or with bounds on its time and
// on what is kept of its outputs.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.hpp"

namespace pelmo::process {

struct Output {
    bool exited = false;  // false when ended by a signal
    int exit_code = -1;
    std::string out;      // raw bytes of standard output
    std::string err;      // raw bytes of standard error

    // run_bounded only: why the child was killed before its end (quit: by stop_own_groups).
    enum class Stopped { no, output_limit, time_limit, quit };
    Stopped stopped = Stopped::no;

    bool success() const { return exited && exit_code == 0; }
};

// Runs argv (argv[0] is the program's path) and captures both outputs whole.
// The error is the system's description of why it could not be started.
Result<Output> run_capture(const std::vector<std::string>& argv);

struct Bounds {
    std::size_t out_limit;  // more standard output than this: the group is killed, the rest unread
    std::size_t err_kept;   // standard error past this is read and dropped
    std::chrono::milliseconds time_limit;  // the group is killed when the child lives longer
    // When set, every byte of standard error is handed here as it arrives, beside what err_kept keeps.
    std::function<void(std::string_view)> on_err = {};
};

// Runs argv as the leader of a process group of its own, so the end of the application
// (stop_own_groups) kills it without waiting for this call. A bound that is reached kills the
// whole group and is named in `stopped`; the output read until then is kept. Once the child has
// ended, what is left of its group is killed and its outputs are read for a short grace, whoever
// else still holds them open: the answer never waits for a process that left the group.
Result<Output> run_bounded(const std::vector<std::string>& argv, const Bounds& bounds);

}  // namespace pelmo::process
