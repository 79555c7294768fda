#include "app/quit.hpp"

#include <chrono>
#include <cstdlib>

#include "utils/child_process.hpp"

namespace pelmo::app {

namespace {
// A killed child is normally reaped within milliseconds; this only bounds a stuck one.
constexpr std::chrono::seconds kReapLimit{2};
}  // namespace

void quit() {
    process::stop_own_groups(kReapLimit);
    std::_Exit(0);
}

}  // namespace pelmo::app
