#include "shell/grants_check.hpp"

#include <algorithm>

namespace pelmo::shell {
namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

bool contains(std::span<const std::string_view> list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

bool window_matches(std::span<const std::string_view> patterns, std::string_view label) {
    return std::any_of(patterns.begin(), patterns.end(), [&](std::string_view p) { return glob_match(p, label); });
}

}  // namespace

Verdict check_call(const config::GrantsData& grants, std::string_view name, const CallSite& site) {
    // A page that is not our own gets nothing, not even the own commands.
    if (!site.local_origin) return Verdict::refused;
    if (!name.starts_with(kPluginPrefix)) return Verdict::own_command;
    if (contains(grants.denied, name)) return Verdict::refused;
    if (!contains(grants.granted, name)) return Verdict::refused;
    // Every grant carries the same window patterns, no web-view patterns (any) and local origin.
    if (!window_matches(grants.window_patterns, site.window_label)) return Verdict::refused;
    return Verdict::granted;
}

std::string not_allowed(std::string_view name) { return "Command " + std::string(name) + " not allowed by ACL"; }

bool glob_match(std::string_view pattern, std::string_view text) {
    // Greedy match with backtracking to the last '*'.
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace pelmo::shell
