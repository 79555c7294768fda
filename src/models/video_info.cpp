/*
 * Turns what is known of a video into JSON and back. The duration is the one field that may be
 * missing; both directions treat it apart from the strings.
 */
#include "models/video_info.hpp"

#include <cmath>

#include "utils/json_writer.hpp"

namespace pelmo::models {

std::string VideoInfo::serialize() const {
    std::optional<double> finite_duration;
    // JSON has no way to write NaN or infinity, so such a duration is handled as unset.
    if (duration && std::isfinite(*duration)) finite_duration = duration;
    return json::ObjectWriter()
        .text("id", id)
        .text("title", title)
        .text("thumbnail", thumbnail)
        .opt_number("duration", finite_duration)
        .text("channel", channel)
        .text("webpage_url", webpage_url)
        .finish();
}

Result<VideoInfo> VideoInfo::deserialize(const json::Value& value) {
    using json::FieldKind;
    // Values are taken by position below, so a new field goes at the end or shifts the indexes
    // after it.
    static const std::vector<json::FieldSpec> fields = {
        {"id", FieldKind::string},          {"title", FieldKind::string},
        {"thumbnail", FieldKind::string},   {"duration", FieldKind::optional_number},
        {"channel", FieldKind::string},     {"webpage_url", FieldKind::string},
    };
    auto read = json::read_struct(value, "VideoInfo", fields);
    if (!read) return make_error(read.error());
    const auto& f = *read;
    VideoInfo info;
    info.id = f[0]->get<std::string>();
    info.title = f[1]->get<std::string>();
    info.thumbnail = f[2]->get<std::string>();
    // Both an absent key and an explicit null leave the duration unset; get<double> on a null
    // would fail.
    if (f[3] && !f[3]->is_null()) info.duration = f[3]->get<double>();
    info.channel = f[4]->get<std::string>();
    info.webpage_url = f[5]->get<std::string>();
    return info;
}

}  // namespace pelmo::models
