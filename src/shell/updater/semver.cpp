/*
 * Turns version text into a SemVer, orders two of them and writes one back as text. Parsing cuts
 * pieces off the end first: build metadata, then pre-release identifiers, and what remains must be
 * exactly three numbers. The ordering relies on a check made while parsing, that numeric
 * identifiers have no leading zeros.
 */
#include "shell/updater/semver.hpp"

#include <algorithm>
#include <charconv>

namespace pelmo::shell::updater {
namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

// A numeric part: digits, no leading zero, fits 64 bits.
bool parse_number(std::string_view s, std::uint64_t& out) {
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // A value past 64 bits makes from_chars report an error, so 18446744073709551616 is refused
    // and not wrapped.
    return ec == std::errc() && end == s.data() + s.size();
}

// Empty parts are kept: "1..2" gives three parts and an empty string gives one, which the callers'
// checks then refuse. The parts point into the caller's text, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    // Numeric identifiers stay text because they may have more digits than 64 bits hold. 9 against
    // 10 is settled by length, 10 against 12 by the characters.
    const bool a_num = all_digits(a), b_num = all_digits(b);
    if (a_num && b_num) {
        // No leading zeros, so the longer number is the larger one.
        if (a.size() != b.size()) return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

}  // namespace

std::strong_ordering SemVer::operator<=>(const SemVer& other) const {
    if (auto c = major <=> other.major; c != 0) return c;
    if (auto c = minor <=> other.minor; c != 0) return c;
    if (auto c = patch <=> other.patch; c != 0) return c;
    // Must come before the loop: by length alone the empty list of a release would sort first,
    // putting 1.0.0 below 1.0.0-rc.
    if (pre.empty() != other.pre.empty()) return pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    const std::size_t n = std::min(pre.size(), other.pre.size());
    for (std::size_t i = 0; i < n; ++i)
        if (auto c = compare_identifier(pre[i], other.pre[i]); c != 0) return c;
    return pre.size() <=> other.pre.size();
}

std::string SemVer::to_string() const {
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    for (std::size_t i = 0; i < pre.size(); ++i) out += (i == 0 ? "-" : ".") + pre[i];
    if (!build.empty()) out += "+" + build;
    return out;
}

Result<SemVer> parse_semver(std::string_view text) {
    const std::string invalid = "invalid semantic version \"" + std::string(text) + "\"";
    std::string_view rest = text;
    if (!rest.empty() && rest[0] == 'v') rest.remove_prefix(1);

    SemVer version;
    // The plus is looked for before the dash, since build metadata may contain dashes: 1.0.0+a-b
    // has no pre-release.
    if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
        const std::string_view build = rest.substr(plus + 1);
        for (std::string_view id : split(build, '.'))
            if (!identifier_chars(id)) return make_error(invalid);
        version.build = std::string(build);
        rest = rest.substr(0, plus);
    }
    // Only the first dash separates; later ones belong to an identifier, so 1.0.0-x-y has the
    // single identifier "x-y".
    if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
        for (std::string_view id : split(rest.substr(dash + 1), '.')) {
            // Leading zeros are refused here but not in build metadata, which is never compared:
            // 1.0.0-01 fails, 1.0.0+01 passes.
            if (!identifier_chars(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) return make_error(invalid);
            version.pre.emplace_back(id);
        }
        rest = rest.substr(0, dash);
    }
    const auto core = split(rest, '.');
    if (core.size() != 3 || !parse_number(core[0], version.major) || !parse_number(core[1], version.minor) ||
        !parse_number(core[2], version.patch))
        return make_error(invalid);
    return version;
}

bool is_plain_semver(std::string_view text) {
    auto version = parse_semver(text);
    // front() needs a non-empty text, which a successful parse guarantees, so the test of version
    // has to stay first.
    return version && text.front() != 'v' && version->pre.empty() && version->build.empty();
}

}  // namespace pelmo::shell::updater
