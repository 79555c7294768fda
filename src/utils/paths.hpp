#pragma once
// The application's folders. These only compute paths: nothing is created, tested or opened.
#include <filesystem>
#include <string>

#include "app/app_handle.hpp"

namespace pelmo::paths {

inline constexpr const char* kBundleIdentifier = "com.qorva.pelmo";

Result<std::filesystem::path> app_data_dir(const app::AppHandle& app);
Result<std::filesystem::path> resource_dir(const app::AppHandle& app);
Result<std::filesystem::path> tools_json_path(const app::AppHandle& app);

// $XDG_DATA_HOME/com.qorva.pelmo, else ~/.local/share/com.qorva.pelmo; error when no home is known.
Result<std::filesystem::path> platform_data_dir();
// The running executable, and the folder that holds it.
Result<std::filesystem::path> executable_path();
Result<std::filesystem::path> executable_dir();
// The file an application update replaces: the install path the endpoints name, else the running
// executable.
Result<std::filesystem::path> update_target(const app::ServiceEndpoints& endpoints);
// The XDG Downloads folder, else ~/Downloads, else "".
std::string default_download_dir();

// The path made lexically normal ("." and ".." steps folded, "/.." is "/"), without a trailing
// separator. Nothing is looked up on disk.
std::filesystem::path normal(const std::filesystem::path& path);
// Whether `path` is `folder` or lies below it, by their components; both absolute and normal.
bool is_within(const std::filesystem::path& folder, const std::filesystem::path& path);

// A path as text, invalid UTF-8 replaced by U+FFFD.
std::string to_text(const std::filesystem::path& path);
// The path as text in single quotes, the way error texts name a file.
std::string quoted(const std::filesystem::path& path);

}  // namespace pelmo::paths
