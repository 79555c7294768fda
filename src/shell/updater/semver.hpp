#pragma once
// Semantic versions (major.minor.patch[-pre][+build], optional leading "v") and their precedence.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.hpp"

namespace pelmo::shell::updater {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;  // pre-release identifiers; empty for a release
    std::string build;             // build metadata; plays no part in the order

    // Precedence: build metadata ignored, a pre-release is older than its release, identifiers
    // compare numerically when both are numbers, numbers before words, shorter list first.
    std::strong_ordering operator<=>(const SemVer& other) const;
    bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }

    std::string to_string() const;
};

Result<SemVer> parse_semver(std::string_view text);

// MAJOR.MINOR.PATCH alone: no "v", no pre-release, no build metadata.
bool is_plain_semver(std::string_view text);

}  // namespace pelmo::shell::updater
