#include "app/async_runtime.hpp"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace pelmo::app {

void spawn_task(std::function<void()> task) {
    // Never destroyed: tasks may still run when the process ends, and nothing waits for them.
    static auto* pool = new asio::thread_pool(4);
    asio::post(*pool, std::move(task));
}

}  // namespace pelmo::app
