#pragma once
// The async run time on which the asynchronous commands run, each on a thread of its own.
#include <functional>

namespace pelmo::app {

void spawn_task(std::function<void()> task);

}  // namespace pelmo::app
