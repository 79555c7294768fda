/*
 * Works out the application's folders and files from the app handle, the environment, GLib and
 * /proc/self/exe. Failures come back as error results that say what could not be resolved, while
 * default_download_dir answers with an empty string instead. The path helpers work on components
 * alone: normal brings a path into the form that is_within relies on.
 */
#include "utils/paths.hpp"

#include <glib.h>

#include <cstdlib>
#include <system_error>

#include "utils/text.hpp"

namespace pelmo::paths {

Result<std::filesystem::path> app_data_dir(const app::AppHandle& app) {
    auto dir = app.data_dir();
    if (!dir) return make_error("Failed to resolve app data dir: " + dir.error());
    return dir;
}

Result<std::filesystem::path> resource_dir(const app::AppHandle& app) {
    auto dir = app.resources_dir();
    if (!dir) return make_error("Failed to resolve resource dir: " + dir.error());
    return dir;
}

Result<std::filesystem::path> tools_json_path(const app::AppHandle& app) {
    auto dir = app_data_dir(app);
    if (!dir) return dir;
    return *dir / "tools" / "tools.json";
}

namespace {
const char* home_dir() {
    const char* home = std::getenv("HOME");
    // An empty HOME counts as unset; otherwise the paths built on it would be relative.
    return home && *home ? home : nullptr;
}
}  // namespace

Result<std::filesystem::path> platform_data_dir() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored in favour of HOME, since it would depend on the working
    // folder.
    if (xdg && *xdg && xdg[0] == '/') return std::filesystem::path(xdg) / kBundleIdentifier;
    const char* home = home_dir();
    if (!home) return make_error("unknown path: neither XDG_DATA_HOME nor HOME is set");
    return std::filesystem::path(home) / ".local" / "share" / kBundleIdentifier;
}

Result<std::filesystem::path> executable_path() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return make_error("cannot locate the executable: " + ec.message());
    return exe;
}

Result<std::filesystem::path> executable_dir() {
    auto exe = executable_path();
    if (!exe) return exe;
    return exe->parent_path();
}

Result<std::filesystem::path> update_target(const app::ServiceEndpoints& endpoints) {
    if (endpoints.update_install_path) return *endpoints.update_install_path;
    return executable_path();
}

std::string default_download_dir() {
    // GLib owns this string, and it is null when no such folder is configured.
    if (const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); downloads && *downloads)
        return to_text(downloads);
    if (const char* home = home_dir()) return to_text(std::filesystem::path(home) / "Downloads");
    return "";
}

std::filesystem::path normal(const std::filesystem::path& path) {
    auto folded = path.lexically_normal();
    // "/a/b/" keeps its trailing separator through lexically_normal and has an empty file name, so
    // its parent "/a/b" is taken. "/" has no relative part and stays.
    if (!folded.has_filename() && folded.has_relative_path()) folded = folded.parent_path();
    return folded;
}

bool is_within(const std::filesystem::path& folder, const std::filesystem::path& path) {
    auto at = path.begin();
    for (const auto& part : folder) {
        // Whole components are compared, so "/a/bc" is not within "/a/b". A trailing separator on
        // the folder would add an empty last component that matches no name.
        if (at == path.end() || *at != part) return false;
        ++at;
    }
    return true;
}

std::string to_text(const std::filesystem::path& path) { return text::decode_lossy(path.native()); }

std::string quoted(const std::filesystem::path& path) { return "'" + to_text(path) + "'"; }

}  // namespace pelmo::paths
