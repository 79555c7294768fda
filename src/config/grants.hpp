#pragma once
// The shell operations the page may call, as data: one capability for the window "main",
// local origin only, and the plugin-wide scopes.
#include <span>
#include <string_view>

namespace pelmo::config {

struct UrlScopeEntry {
    std::string_view url;  // a pattern, '*' matching any run of characters
};

struct GrantsData {
    std::span<const std::string_view> granted;  // full names, "plugin:<plugin>|<operation>"
    std::span<const std::string_view> denied;   // refused by name before the grants are looked at
    std::span<const std::string_view> window_patterns;
    std::span<const std::string_view> webview_patterns;  // empty: every web view of the window
    bool local_origin_only;
    std::span<const std::string_view> fs_scope_allow;
    std::span<const std::string_view> fs_scope_deny;
    std::span<const UrlScopeEntry> opener_scope_allow;
    std::span<const UrlScopeEntry> opener_scope_deny;
};

const GrantsData& page_grants();

}  // namespace pelmo::config
