#pragma once
// The update manifest latest.json: {"version", "notes"?, "pub_date"?, "platforms": {"<os>-<arch>":
// {"url", "signature"}}}. The format is described in the README.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/updater_port.hpp"
#include "utils/result.hpp"

namespace pelmo::shell::updater {

// The platform key of this build.
#if defined(__APPLE__)
#define PELMO_UPDATE_OS "darwin"
#else
#define PELMO_UPDATE_OS "linux"
#endif
#if defined(__aarch64__)
#define PELMO_UPDATE_ARCH "aarch64"
#else
#define PELMO_UPDATE_ARCH "x86_64"
#endif
inline constexpr const char* kPlatformKey = PELMO_UPDATE_OS "-" PELMO_UPDATE_ARCH;

// A platform's artifact: its url and the base64 of its minisign signature file.
using PlatformEntry = app::UpdateArtifact;

struct Manifest {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::map<std::string, PlatformEntry> platforms;
};

// The error reads "invalid update manifest: ...".
Result<Manifest> parse_manifest(std::string_view text);

}  // namespace pelmo::shell::updater
