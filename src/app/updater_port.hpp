#pragma once
// What the core asks of the shell's application updater: read the manifest, and download, verify
// and install what it offers. Every failure is a description for the user.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "utils/result.hpp"

namespace pelmo::app {

// Where this platform's build of an offered version lives, and its minisign signature.
struct UpdateArtifact {
    std::string url;
    std::string signature;  // base64 of a minisign signature file
};

struct OfferedUpdate {
    std::string version;
    std::optional<std::string> notes;
    std::optional<UpdateArtifact> artifact;  // none when the manifest has no build for this platform
};

// Called for each received piece (its size, and the total when the server names it), then once at the end.
using ChunkCallback = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;
using FinishCallback = std::function<void()>;

class AppUpdater {
public:
    virtual ~AppUpdater() = default;

    // An offered update when the manifest names a newer version than the running one, else none.
    virtual Result<std::optional<OfferedUpdate>> check() = 0;

    // Downloads the artifact, verifies its signature and only then installs it.
    virtual Status download_and_install(const OfferedUpdate& update, const ChunkCallback& on_chunk,
                                        const FinishCallback& on_finish) = 0;
};

}  // namespace pelmo::app
