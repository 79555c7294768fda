/*
 * Fetches a tool over the network and puts it in the tools folder. yt-dlp is handed to the
 * updater, which downloads, checks and swaps it. ffmpeg's archive goes to a scratch file, then the
 * wanted entry is inflated through a size cap into a temporary file, renamed into place and made
 * executable. The tools-folder lock is taken only after the ffmpeg download, so a slow network
 * does not hold up other users of the folder.
 */
#include "services/tool_installer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>

#include "services/tool_manager.hpp"
#include "services/updater.hpp"
#include "utils/files.hpp"
#include "utils/http.hpp"
#include "utils/paths.hpp"
#include "utils/zip.hpp"

namespace pelmo::services::tool_installer {

namespace fs = std::filesystem;

namespace {

using paths::quoted;

using Sink = std::function<Status(std::string_view)>;

constexpr std::string_view kUnreadable = "Cannot read download response: ";

// Refuses the chunk that would take what passed through past `limit`: the size an archive states
// is never trusted, and a small archive can inflate to fill the disk.
Sink capped(std::uint64_t limit, Sink sink) {
    return [limit, sink = std::move(sink), passed = std::uint64_t{0}](std::string_view chunk) mutable -> Status {
        // Subtracting avoids overflow, since `passed` never exceeds `limit`: with a limit of 10
        // and 8 passed, a chunk of 2 goes through and a chunk of 3 fails before any of it reaches
        // the sink.
        if (chunk.size() > limit - passed) return make_error("the entry inflates to more than " + std::to_string(limit) + " bytes");
        passed += chunk.size();
        return sink(chunk);
    };
}

// Writes the current entry to a new temporary file and renames it over `dest` only on success.
Status extract_current(zip::Reader& reader, const fs::path& dest, std::uint64_t limit) {
    // Created without execute bits; install_ffmpeg adds them through mark_executable once the
    // content is in place.
    auto out = files::TempFile::create(dest, 0666, files::ModeRule::less_umask);
    if (!out) return make_error("Cannot create " + quoted(dest) + ": " + out.error());
    auto copied = reader.read_to(capped(limit, [&out](std::string_view chunk) { return out->write(chunk); }));
    // Commits only after a full read: an error from the reader, the cap or the write skips this,
    // and `dest` keeps its earlier content.
    if (copied) copied = out->commit();
    if (!copied) return make_error("Cannot extract " + quoted(dest) + ": " + copied.error());
    return ok_status();
}

}  // namespace

Status install_tool(const app::AppHandle& app, const std::string& tool) {
    auto data = paths::app_data_dir(app);
    if (!data) return make_error(data.error());
    const fs::path tools = *data / "tools";
    if (auto made = files::create_dirs(tools); !made)
        return make_error("Cannot create tools dir " + quoted(tools) + ": " + made.error());
    if (tool == "yt-dlp") return install_ytdlp(app, tools);
    if (tool == "ffmpeg") return install_ffmpeg(app, tools);
    return make_error("Unsupported tool: " + tool);
}

Status install_ytdlp(const app::AppHandle& app, const fs::path& tools_dir) {
    // replace_with_latest takes the tools-folder lock itself and the mutex is not recursive, so
    // this call must not be made with the lock held. The "{}" in each text receives the reason of
    // the failure.
    auto installed = updater::replace_with_latest(
        app, tools_dir, {"Downloaded yt-dlp is invalid: {}", "Cannot install yt-dlp: {}"});
    if (!installed) return make_error(installed.error());
    return ok_status();
}

Status install_ffmpeg(const app::AppHandle& app, const fs::path& tools_dir) {
    auto archive = download_archive(app.endpoints().ffmpeg_archive);
    if (!archive) return make_error(archive.error());
    auto bytes = archive->view();
    if (!bytes) return make_error(std::string(kUnreadable) + bytes.error());
    const fs::path dest = tools_dir / "ffmpeg";
    // Held to the end of the function, so that a bootstrap cannot probe or replace ffmpeg between
    // the rename and the mode change.
    auto held = tool_manager::lock_tools_folder();
    if (auto extracted = extract_zip_binary(*bytes, "ffmpeg", dest); !extracted) return extracted;
    return mark_executable(dest);
}

Result<files::ScratchFile> download_archive(const std::string& url) {
    const auto make = []() -> Result<files::ScratchFile> {
        auto file = files::ScratchFile::create();
        if (!file) return make_error(std::string(kUnreadable) + "cannot create the temporary file: " + file.error());
        return file;
    };
    return http::fetch_to_file<files::ScratchFile>(url, {{"User-Agent", kUserAgent}},
                                                   {"Download failed: ", kUnreadable, "Download failed with status: "},
                                                   make, std::string(kUnreadable) + "cannot write the temporary file: ");
}

Status extract_zip_binary(std::string_view archive, const std::string& name, const fs::path& dest, std::uint64_t limit) {
    auto reader = zip::Reader::open(archive);
    if (!reader) return make_error("Cannot open downloaded ZIP archive: " + reader.error());
    for (;;) {
        auto entry = reader->next();
        if (!entry) return make_error("Cannot read ZIP entry: " + entry.error());
        if (!*entry) break;
        const auto& file_name = (*entry)->file_name;
        // "build/bin/ffmpeg" matches "ffmpeg", while "ffmpeg/readme.txt" does not. The entry is
        // extracted before another next(), because the reader gives the content of the current
        // entry.
        if (file_name && zip::last_component(*file_name) == name) return extract_current(*reader, dest, limit);
    }
    return make_error("Cannot find '" + name + "' inside the downloaded ZIP archive.");
}

Status mark_executable(const fs::path& path) {
    return files::set_executable(path, {"Cannot inspect " + quoted(path) + ": ", "Cannot mark " + quoted(path) + " executable: "});
}

}  // namespace pelmo::services::tool_installer
