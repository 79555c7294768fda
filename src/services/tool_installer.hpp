#pragma once
// Installing yt-dlp (latest release, with verification and rollback) or ffmpeg (ZIP archive)
// into the tools folder.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/app_handle.hpp"
#include "utils/scratch_file.hpp"

namespace pelmo::services::tool_installer {

inline constexpr const char* kUserAgent = "qorva-pelmo-tool-installer";

// Creates the tools folder, then installs "yt-dlp" or "ffmpeg" (exact names); any other name is
// "Unsupported tool: …". Downloads happen outside the tools-folder lock, file work inside it.
Status install_tool(const app::AppHandle& app, const std::string& tool);

Status install_ytdlp(const app::AppHandle& app, const std::filesystem::path& tools_dir);
Status install_ffmpeg(const app::AppHandle& app, const std::filesystem::path& tools_dir);

// The archive, written to a scratch file as it arrives (never held in memory), refused once it
// passes 1 GiB.
Result<files::ScratchFile> download_archive(const std::string& url);
// Real ffmpeg builds are 80-200 MB.
inline constexpr std::uint64_t kMaxExtracted = std::uint64_t{1} << 30;

// Extracts the first regular-file entry whose stored name's last "/"-separated component is exactly
// `name` to `dest`, through a temporary file beside it that replaces `dest` only when the whole
// entry is written, and fails once the entry inflates past `limit` bytes.
Status extract_zip_binary(std::string_view archive, const std::string& name, const std::filesystem::path& dest,
                          std::uint64_t limit = kMaxExtracted);
Status mark_executable(const std::filesystem::path& path);

}  // namespace pelmo::services::tool_installer
