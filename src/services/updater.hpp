#pragma once
// The yt-dlp release service: the latest release from the release API, its download into
// yt-dlp.tmp, the swap with yt-dlp through yt-dlp.bak, and the rollback when a step fails.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.hpp"
#include "utils/temp_file.hpp"

namespace pelmo::services::updater {

struct GitHubAsset {
    std::string name;
    std::string browser_download_url;
};

struct GitHubRelease {
    std::string tag_name;
    std::vector<GitHubAsset> assets;
};

inline constexpr const char* kReleasePath = "/repos/yt-dlp/yt-dlp/releases/latest";
inline constexpr const char* kUserAgent = "qorva-pelmo-updater";

// Strict: both keys required with their kinds, no repeated key, object or array form, nothing after.
Result<GitHubRelease> parse_release(std::string_view body);

Result<std::string> get_download_url(const app::AppHandle& app);
Result<std::string> fetch_latest_tag(const app::AppHandle& app);
// The body goes to a new file (0755) as it arrives and is renamed to `dest` once whole, so a link
// or file already at `dest` is replaced, never written through; a failed download leaves `dest` as
// it was. A body past 1 GiB is refused.
Status download_ytdlp(const std::string& url, const std::filesystem::path& dest);
Result<std::string> verify_binary(const std::filesystem::path& path);
Status replace_binary(const std::filesystem::path& tools_dir);
Status rollback(const std::filesystem::path& tools_dir);
Status save_tool_status(const std::filesystem::path& tools_dir, const std::string& version);
Result<std::string> get_local_version(const std::filesystem::path& tools_dir);

// How a caller words the two failures after the download; "{}" stands for the inner text.
struct ReplaceTexts {
    std::string_view invalid_download;
    std::string_view cannot_install;
};

// The asset written to a new file beside `dest`, with the texts of download_ytdlp; the file takes
// the name `dest` only at its commit. Nothing is created unless the answer is a success.
Result<files::TempFile> download_asset(const std::string& url, const std::filesystem::path& dest);

// The whole replacement: address, download to yt-dlp.tmp, verification (rollback on failure),
// swap (rollback on failure). Answers the new file's version. Takes the tools-folder lock once the
// download is whole, before it is named yt-dlp.tmp.
Result<std::string> replace_with_latest(const app::AppHandle& app, const std::filesystem::path& tools_dir,
                                        const ReplaceTexts& texts);

}  // namespace pelmo::services::updater
