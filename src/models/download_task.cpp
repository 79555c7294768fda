/*
 * Turns queue items and progress events into JSON for the page. Both name their keys by hand, so a
 * new field stays out of the output until it is added here.
 */
#include "models/download_task.hpp"

#include "utils/json_writer.hpp"

namespace pelmo::models {

std::string_view queue_status_name(QueueStatus status) {
    switch (status) {
        case QueueStatus::waiting: return "waiting";
        case QueueStatus::downloading: return "downloading";
        case QueueStatus::merging: return "merging";
        case QueueStatus::converting: return "converting";
        case QueueStatus::done: return "done";
        case QueueStatus::error: return "error";
        case QueueStatus::canceled: return "canceled";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // can warn when a new status has no name.
    return "waiting";
}

// The video is passed as raw because its own serialize already gives JSON; the status goes out as
// its name, not its number.
std::string QueueItem::serialize() const {
    return json::ObjectWriter()
        .text("id", id)
        .raw("video", video.serialize())
        .text("format", format)
        .text("quality", quality)
        .text("status", queue_status_name(status))
        .integer("added_at", added_at)
        .number("progress", progress)
        .opt_text("speed", speed)
        .opt_text("eta", eta)
        .text("stage", stage)
        .opt_text("output_path", output_path)
        .opt_text("error_message", error_message)
        .finish();
}

std::string ProgressEvent::serialize() const {
    return json::ObjectWriter()
        .text("task_id", task_id)
        .text("stage", stage)
        .opt_number("percent", percent)
        .opt_text("speed", speed)
        .opt_text("eta", eta)
        .opt_text("message", message)
        .finish();
}

}  // namespace pelmo::models
