#include "config/grants.hpp"

#include <array>

namespace pelmo::config {
namespace {

// The five default sets (core, dialog, fs, opener, shell) as they stand once resolved.
constexpr std::array<std::string_view, 107> kGranted{
    // core:app:default
    "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name", "plugin:app|register_listener",
    "plugin:app|remove_listener", "plugin:app|supports_multiple_windows", "plugin:app|version",
    "plugin:app|shell_version",
    // core:event:default
    "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
    // core:image:default
    "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba", "plugin:image|size",
    // core:menu:default
    "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
    "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new", "plugin:menu|popup",
    "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at", "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu", "plugin:menu|set_as_help_menu_for_nsapp", "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked", "plugin:menu|set_enabled",
    "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
    // core:path:default
    "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute",
    "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve", "plugin:path|resolve_directory",
    // core:resources:default
    "plugin:resources|close",
    // core:tray:default
    "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template", "plugin:tray|set_icon_with_as_template", "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click", "plugin:tray|set_temp_dir_path", "plugin:tray|set_title",
    "plugin:tray|set_tooltip", "plugin:tray|set_visible",
    // core:webview:default
    "plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools", "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    // core:window:default
    "plugin:window|activity_name", "plugin:window|available_monitors", "plugin:window|current_monitor",
    "plugin:window|cursor_position", "plugin:window|get_all_windows", "plugin:window|inner_position",
    "plugin:window|inner_size", "plugin:window|internal_toggle_maximize", "plugin:window|is_always_on_top",
    "plugin:window|is_closable", "plugin:window|is_decorated", "plugin:window|is_enabled",
    "plugin:window|is_focused", "plugin:window|is_fullscreen", "plugin:window|is_maximizable",
    "plugin:window|is_maximized", "plugin:window|is_minimizable", "plugin:window|is_minimized",
    "plugin:window|is_resizable", "plugin:window|is_visible", "plugin:window|monitor_from_point",
    "plugin:window|outer_position", "plugin:window|outer_size", "plugin:window|primary_monitor",
    "plugin:window|scale_factor", "plugin:window|scene_identifier", "plugin:window|theme", "plugin:window|title",
    // dialog:default
    "plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save",
    // fs:default (the two scope names are listed among its operations)
    "plugin:fs|exists", "plugin:fs|mkdir", "plugin:fs|read_dir", "plugin:fs|read_file", "plugin:fs|read_text_file",
    "plugin:fs|read_text_file_lines", "plugin:fs|read_text_file_lines_next", "plugin:fs|scope-app-index",
    "plugin:fs|scope-app-recursive",
    // opener:default
    "plugin:opener|open_url", "plugin:opener|reveal_item_in_dir",
    // shell:default
    "plugin:shell|open",
};

constexpr std::array<std::string_view, 0> kDenied{};
constexpr std::array<std::string_view, 1> kWindowPatterns{"main"};
constexpr std::array<std::string_view, 0> kWebviewPatterns{};
constexpr std::array<std::string_view, 0> kFsAllow{};
constexpr std::array<std::string_view, 0> kFsDeny{};
constexpr std::array<UrlScopeEntry, 4> kOpenerAllow{{{"mailto:*"}, {"tel:*"}, {"http://*"}, {"https://*"}}};
constexpr std::array<UrlScopeEntry, 0> kOpenerDeny{};

const GrantsData kGrants{
    .granted = kGranted,
    .denied = kDenied,
    .window_patterns = kWindowPatterns,
    .webview_patterns = kWebviewPatterns,
    .local_origin_only = true,
    .fs_scope_allow = kFsAllow,
    .fs_scope_deny = kFsDeny,
    .opener_scope_allow = kOpenerAllow,
    .opener_scope_deny = kOpenerDeny,
};

}  // namespace

const GrantsData& page_grants() { return kGrants; }

}  // namespace pelmo::config
