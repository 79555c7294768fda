#pragma once
// The loopback media server of the end-to-end download tests.
#include <chrono>
#include <string>

#include "support_process.hpp"

namespace pelmo::testing {

// A DASH clip at dash/clip.mpd, tone.m4a, long.m4a; /slow/ throttled.
class MediaServer {
public:
    MediaServer() : server_("media_server.py", {}, std::chrono::seconds(120)) {}
    bool ready() const { return server_.port() > 0; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(server_.port()) + "/" + path;
    }

private:
    FixtureServer server_;
};

}  // namespace pelmo::testing
