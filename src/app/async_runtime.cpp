#include "app/async_runtime.hpp"

#include <cstddef>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace pelmo::app {
namespace {

// A stalled request holds its thread for a minute, so every task gets a thread of its own and no
// command waits for another. The bound only stops a runaway page: beyond it, tasks wait in turn.
constexpr std::size_t kMaxThreads = 64;

struct Runtime {
    std::mutex mutex;
    std::deque<std::function<void()>> waiting;
    std::size_t threads = 0;
};

// Never destroyed: tasks may still run when the process ends, and nothing waits for them.
Runtime& runtime() {
    static auto* instance = new Runtime;
    return *instance;
}

// Runs the task, then whatever waits; the thread ends when nothing does.
void work(std::function<void()> task) {
    Runtime& rt = runtime();
    for (;;) {
        task();
        std::lock_guard lock(rt.mutex);
        if (rt.waiting.empty()) {
            --rt.threads;
            return;
        }
        task = std::move(rt.waiting.front());
        rt.waiting.pop_front();
    }
}

}  // namespace

void spawn_task(std::function<void()> task) {
    Runtime& rt = runtime();
    {
        std::lock_guard lock(rt.mutex);
        if (rt.threads >= kMaxThreads) {
            rt.waiting.push_back(std::move(task));
            return;
        }
        ++rt.threads;
    }
    try {
        std::thread(work, task).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the task waits for a running one, or runs here when none runs.
        std::unique_lock lock(rt.mutex);
        if (--rt.threads > 0) {
            rt.waiting.push_back(std::move(task));
            return;
        }
        lock.unlock();
        task();
    }
}

}  // namespace pelmo::app
