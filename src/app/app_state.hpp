#pragma once
// The one shared state of a run: tool status, download queue and the queue worker's two flags.
#include <atomic>
#include <memory>
#include <vector>

#include "models/download_task.hpp"
#include "models/tool_state.hpp"
#include "utils/guarded.hpp"

namespace pelmo::app {

using Queue = Guarded<std::vector<models::QueueItem>>;

struct AppState {
    explicit AppState(models::ToolStatus status) : tool_status(std::move(status)) {}

    // Lock order where two are held: the tools folder (tool_manager) before tool_status, tool_status
    // before queue.
    Guarded<models::ToolStatus> tool_status;
    std::shared_ptr<Queue> queue = std::make_shared<Queue>();
    std::shared_ptr<Guarded<bool>> queue_running = std::make_shared<Guarded<bool>>(false);
    std::shared_ptr<std::atomic<bool>> cancel_flag = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace pelmo::app
