#pragma once
// The answer of check_ytdlp_update.
#include <string>

namespace pelmo::commands {

struct YtdlpUpdateInfo {
    std::string current;
    std::string latest;
    bool update_available = false;

    std::string serialize() const;
};

}  // namespace pelmo::commands
