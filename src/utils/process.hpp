#pragma once
// A child process run to its end with both outputs captured: standard input from the null device,
// the application's environment and working folder, no time-out.
#include <string>
#include <vector>

#include "utils/result.hpp"

namespace pelmo::process {

struct Output {
    bool exited = false;  // false when ended by a signal
    int exit_code = -1;
    std::string out;      // raw bytes of standard output
    std::string err;      // raw bytes of standard error

    bool success() const { return exited && exit_code == 0; }
};

// Runs argv (argv[0] is the program's path) and captures both outputs whole.
// The error is the system's description of why it could not be started.
Result<Output> run_capture(const std::vector<std::string>& argv);

}  // namespace pelmo::process
