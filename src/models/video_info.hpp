#pragma once
#include <optional>
#include <string>

#include "utils/json_read.hpp"

namespace pelmo::models {

// What a probe of a link learns of a video.
struct VideoInfo {
    std::string id;
    std::string title;
    std::string thumbnail;
    std::optional<double> duration;
    std::string channel;
    std::string webpage_url;

    std::string serialize() const;
    static Result<VideoInfo> deserialize(const json::Value& value);

    bool operator==(const VideoInfo&) const = default;
};

}  // namespace pelmo::models
