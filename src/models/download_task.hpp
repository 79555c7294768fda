/*
 * Holds the state of one queued download and the shape of its progress events. The queue worker
 * moves an item from waiting to downloading, then to done, canceled or error.
 */
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "models/video_info.hpp"

namespace pelmo::models {

enum class QueueStatus { waiting, downloading, merging, converting, done, error, canceled };

std::string_view queue_status_name(QueueStatus status);

// One download in the queue.
struct QueueItem {
    std::string id;
    VideoInfo video;
    std::string format;
    std::string quality;
    QueueStatus status = QueueStatus::waiting;
    std::int64_t added_at = 0;
    // A percentage: the worker sets 0 at the start and 100 when done.
    double progress = 0.0;
    std::optional<std::string> speed;
    std::optional<std::string> eta;
    std::string stage;
    std::optional<std::string> output_path;
    std::optional<std::string> error_message;

    std::string serialize() const;
    // Lets the worker copy an item under the queue lock and download without holding it.
    QueueItem clone() const { return *this; }
};

// Payload of "download-progress".
struct ProgressEvent {
    std::string task_id;
    std::string stage;
    std::optional<double> percent;
    std::optional<std::string> speed;
    std::optional<std::string> eta;
    std::optional<std::string> message;

    std::string serialize() const;
};

}  // namespace pelmo::models
