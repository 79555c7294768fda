/*
 * Looks up the latest yt-dlp release on GitHub, downloads its binary and swaps it for the
 * installed one, with a way back. The download goes to a temporary file of its own outside the
 * tools-folder lock. Under the lock it becomes yt-dlp.tmp, is run once for its version, and only
 * then moves to yt-dlp while the old binary waits as yt-dlp.bak; a failed check or swap calls
 * rollback. These fixed names are shared between runs, so the steps from the commit on need the
 * lock.
 */
#include "services/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "models/tool_state.hpp"
#include "services/tool_manager.hpp"
#include "utils/files.hpp"
#include "utils/http.hpp"
#include "utils/json_read.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"

namespace pelmo::services::updater {

namespace fs = std::filesystem;

namespace {

std::string fill(std::string_view pattern, const std::string& value) {
    std::string out(pattern);
    // Only the first "{}" is filled, so one inside the error text itself stays as it is; a pattern
    // without a placeholder comes back without the value.
    const auto at = out.find("{}");
    if (at != std::string::npos) out.replace(at, 2, value);
    return out;
}

Result<GitHubAsset> read_asset(const json::Value& value) {
    auto fields = json::read_struct(value, "GitHubAsset",
                                    {{"name", json::FieldKind::string}, {"browser_download_url", json::FieldKind::string}});
    if (!fields) return make_error(fields.error());
    // The positions follow the order of the field list above: 0 is the name, 1 the download
    // address.
    return GitHubAsset{(*fields)[0]->get<std::string>(), (*fields)[1]->get<std::string>()};
}

Result<GitHubRelease> release_request(const app::AppHandle& app) {
    auto body = http::fetch_body(app.endpoints().github_api + kReleasePath,
                                 {{"User-Agent", kUserAgent}, {"Accept", "application/vnd.github+json"}},
                                 {"Không thể gọi GitHub API: ", "Không thể parse GitHub response: ", "GitHub API lỗi: "},
                                 http::kMaxJsonBody);
    if (!body) return make_error(body.error());
    auto release = parse_release(*body);
    if (!release) return make_error("Không thể parse GitHub response: " + release.error());
    return release;
}

std::string rename_error(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    // errno is read straight after the failed rename, before another call can change it. The empty
    // string returned above stands for success.
    return files::os_error(errno);
}

constexpr std::string_view kWriteFailure = "Không thể ghi file tạm: ";

Status commit(files::TempFile& file) {
    if (auto committed = file.commit(); !committed) return make_error(std::string(kWriteFailure) + committed.error());
    return ok_status();
}

}  // namespace

Result<GitHubRelease> parse_release(std::string_view body) {
    auto value = json::parse_strict(body);
    if (!value) return make_error(value.error());
    auto fields = json::read_struct(*value, "GitHubRelease",
                                    {{"tag_name", json::FieldKind::string}, {"assets", json::FieldKind::sequence}});
    if (!fields) return make_error(fields.error());
    GitHubRelease release{(*fields)[0]->get<std::string>(), {}};
    for (const auto& item : *(*fields)[1]) {
        auto asset = read_asset(item);
        // One malformed asset fails the whole release, even when the yt-dlp entry is well formed.
        if (!asset) return make_error(asset.error());
        release.assets.push_back(std::move(*asset));
    }
    return release;
}

Result<std::string> get_download_url(const app::AppHandle& app) {
    auto release = release_request(app);
    if (!release) return make_error(release.error());
    // The name must match exactly, so an asset such as "yt-dlp.exe" is passed over.
    for (const auto& asset : release->assets)
        if (asset.name == "yt-dlp") return asset.browser_download_url;
    return make_error("Không tìm thấy asset yt-dlp trong release.");
}

Result<std::string> fetch_latest_tag(const app::AppHandle& app) {
    auto release = release_request(app);
    if (!release) return make_error(release.error());
    return std::string(text::trim(release->tag_name));
}

Result<files::TempFile> download_asset(const std::string& url, const fs::path& dest) {
    const auto make = [&dest]() -> Result<files::TempFile> {
        // Execute bits are there from the start because the file is run for its version before it
        // is installed: a umask of 022 gives 0755, one of 077 gives 0700.
        auto file = files::TempFile::create(dest, 0755, files::ModeRule::less_umask);
        if (!file) return make_error("Không thể tạo file tạm: " + file.error());
        return file;
    };
    // The returned file is not committed yet; its content appears under `dest` only when the
    // caller commits it.
    return http::fetch_to_file<files::TempFile>(url, {{"User-Agent", kUserAgent}},
                                                {"Không thể tải yt-dlp: ", "Lỗi đọc response: ", "Tải thất bại: "}, make,
                                                kWriteFailure);
}

Status download_ytdlp(const std::string& url, const fs::path& dest) {
    PELMO_TRY(file, download_asset(url, dest));
    return commit(*file);
}

Result<std::string> verify_binary(const fs::path& path) {
    return tool_manager::probe_version(path, tool_manager::kYtdlpVersion, "Không thể chạy file mới: ");
}

Status replace_binary(const fs::path& tools_dir) {
    const fs::path current = tools_dir / "yt-dlp", fresh = tools_dir / "yt-dlp.tmp", backup = tools_dir / "yt-dlp.bak";
    if (!files::exists(fresh)) return make_error("File tạm không tồn tại.");
    // On a first install there is no old binary and the backup is skipped. Otherwise the backup is
    // a rename, so `current` is missing until the next rename succeeds; if that one fails, the
    // caller has to run rollback, as replace_with_latest does.
    if (files::exists(current)) {
        if (auto err = rename_error(current, backup); !err.empty()) return make_error("Không thể backup bản cũ: " + err);
    }
    if (auto err = rename_error(fresh, current); !err.empty()) return make_error("Không thể cài bản mới: " + err);
    ::unlink(backup.c_str());  // a backup that stays is restored by a later rollback
    return ok_status();
}

Status rollback(const fs::path& tools_dir) {
    const fs::path current = tools_dir / "yt-dlp", fresh = tools_dir / "yt-dlp.tmp", backup = tools_dir / "yt-dlp.bak";
    ::unlink(fresh.c_str());
    // Without a backup there is nothing to put back, so `current` must not be touched: when a
    // download fails its version check, the old binary is normally still in place there.
    if (!files::exists(backup)) return ok_status();
    ::unlink(current.c_str());
    if (auto err = rename_error(backup, current); !err.empty()) return make_error("Không thể khôi phục bản cũ: " + err);
    return ok_status();
}

Status save_tool_status(const fs::path& tools_dir, const std::string& version) {
    const fs::path ffmpeg = tools_dir / "ffmpeg";
    auto probed = tool_manager::probe_version(ffmpeg, tool_manager::kFfmpegVersion, "");
    // An ffmpeg that exits well but prints no version counts as not ready, and a probe error is
    // replaced by the fixed text below.
    const bool ffmpeg_ready = probed && !probed->empty();

    models::ToolStatus status;
    // Taken from the caller without a new probe, so yt-dlp must have been verified before this is
    // called.
    status.yt_dlp_version = version;
    status.yt_dlp_ready = true;
    status.yt_dlp_path = paths::to_text(tools_dir / "yt-dlp");
    if (ffmpeg_ready) status.ffmpeg_version = *probed;
    else status.ffmpeg_error = "ffmpeg chưa sẵn sàng.";
    status.ffmpeg_ready = ffmpeg_ready;
    status.ffmpeg_path = paths::to_text(ffmpeg);
    status.tools_dir = paths::to_text(tools_dir);
    const std::string content = status.serialize(json::Style::pretty);
    // Unlike in bootstrap_tools, a status file that cannot be written is an error here.
    if (auto written = files::write_atomic(tools_dir / "tools.json", content, files::Links::replace); !written)
        return make_error("Không thể ghi tools.json: " + written.error());
    return ok_status();
}

Result<std::string> get_local_version(const fs::path& tools_dir) {
    return tool_manager::get_ytdlp_version(tools_dir / "yt-dlp");
}

Result<std::string> replace_with_latest(const app::AppHandle& app, const fs::path& tools_dir, const ReplaceTexts& texts) {
    auto url = get_download_url(app);
    if (!url) return make_error(url.error());
    // The file is run before anything vouches for it: plain http would let anyone on the path choose it.
    if (http::is_https(app.endpoints().github_api) && !http::is_https(*url))
        return make_error("Không thể tải yt-dlp: plain http refused for an https release: " + *url);
    auto file = download_asset(*url, tools_dir / "yt-dlp.tmp");
    if (!file) return make_error(file.error());

    // Only the file work is serialised: a start-up or refresh never waits on the network, and the
    // download's own file has a name no other run uses.
    auto held = tool_manager::lock_tools_folder();
    if (auto committed = commit(*file); !committed) return make_error(committed.error());
    // Checked under its temporary name, so a download that does not run never displaces the
    // installed binary.
    auto version = verify_binary(tools_dir / "yt-dlp.tmp");
    if (!version) {
        (void)rollback(tools_dir);
        return make_error(fill(texts.invalid_download, version.error()));
    }
    // The swap can fail with the old binary already moved to yt-dlp.bak, and rollback brings it
    // back. The result of rollback is dropped so that the caller gets the first error.
    if (auto replaced = replace_binary(tools_dir); !replaced) {
        (void)rollback(tools_dir);
        return make_error(fill(texts.cannot_install, replaced.error()));
    }
    // This was read from yt-dlp.tmp; the renames do not change the content, so the installed file
    // is not run again.
    return version;
}

}  // namespace pelmo::services::updater
