#pragma once
// The async run time: a small fixed pool on which the asynchronous commands run.
#include <functional>

namespace pelmo::app {

void spawn_task(std::function<void()> task);

}  // namespace pelmo::app
