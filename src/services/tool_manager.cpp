/*
 * Keeps copies of yt-dlp and ffmpeg in the application's tools folder and reports their state. A
 * bootstrap takes the folder lock, then handles the tools one after the other: an existing or
 * freshly copied file is asked for its version, and one that gives none is normally overwritten
 * with the shipped copy and asked again. The outcomes go into one status, which is written to
 * tools.json and passed to the caller's callback before the lock is released. The updater uses the
 * same version probe for its own checks.
 */
#include "services/tool_manager.hpp"

#include "utils/child_process.hpp"
#include "utils/files.hpp"
#include "utils/paths.hpp"
#include "utils/process.hpp"
#include "utils/text.hpp"

namespace pelmo::services::tool_manager {

namespace fs = std::filesystem;

std::unique_lock<std::mutex> lock_tools_folder() {
    // The function-local static gives the whole process one mutex. It is not recursive:
    // bootstrap_tools and remove_leftovers take it themselves and must not be called by a thread
    // that holds it, while the copy and probe functions here do not take it.
    static std::mutex tools_folder;
    return std::unique_lock(tools_folder);
}

namespace {

// Why a run stopped at a bound gave no version.
std::string stopped_reason(const VersionQuery& query, process::Output::Stopped stopped, std::chrono::seconds time_limit) {
    const std::string run = std::string(query.tool) + " " + query.arg;
    using Stopped = process::Output::Stopped;
    if (stopped == Stopped::time_limit) return run + " gave no answer within " + std::to_string(time_limit.count()) + " s";
    if (stopped == Stopped::output_limit)
        return run + " printed more than " + std::to_string(kCheckOutputLimit >> 20) + " MiB";
    return run + " was stopped before it ended";
}

}  // namespace

Result<std::string> probe_version(const fs::path& program, const VersionQuery& query, std::string_view launch_prefix,
                                  std::chrono::seconds time_limit) {
    auto run = process::run_bounded({program.string(), query.arg}, {kCheckOutputLimit, kCheckErrorKept, time_limit});
    if (!run) return make_error(std::string(launch_prefix) + run.error());
    // Checked before the exit status, so a run that was cut off is reported by the bound it met
    // and not by what it had printed to standard error.
    if (run->stopped != process::Output::Stopped::no) return make_error(stopped_reason(query, run->stopped, time_limit));
    if (!run->success()) return make_error(std::string(text::trim(text::decode_lossy(run->err))));
    std::string out = text::decode_lossy(run->out);
    if (query.first_line_only) {
        const auto end = out.find('\n');
        // For "7.1\r\nbuilt" the newline is at index 4 and a '\r' stands before it, so the text is
        // cut to 3 characters, "7.1". Testing `end > 0` keeps the index in range when the output
        // starts with a newline, which leaves an empty version.
        if (end != std::string::npos) out.resize(end > 0 && out[end - 1] == '\r' ? end - 1 : end);
    }
    return std::string(text::trim(out));
}

Result<std::string> get_ytdlp_version(const fs::path& path, std::chrono::seconds time_limit) {
    return probe_version(path, kYtdlpVersion, "yt-dlp launch error: ", time_limit);
}

Result<std::string> get_ffmpeg_version(const fs::path& path, std::chrono::seconds time_limit) {
    return probe_version(path, kFfmpegVersion, "ffmpeg launch error: ", time_limit);
}

namespace {

// Copies the content into a new file that replaces `to` (a link there included), with the
// source's mode less the umask.
Status copy_file_content(const fs::path& from, const fs::path& to) {
    PELMO_TRY(in, files::RegularFile::open(from));
    PELMO_TRY(out, files::TempFile::create(to, in->mode(), files::ModeRule::less_umask));
    PELMO_TRY(copied, in->read_to([&out](std::string_view chunk) { return out->write(chunk); }));
    return out->commit();
}

using paths::quoted;

// Readiness from one outcome: a version (possibly empty) or an error (possibly empty).
void fill(const Result<std::string>& outcome, std::optional<std::string>& version, bool& ready,
          std::optional<std::string>& error) {
    ready = outcome.ok();
    if (outcome) version = *outcome;
    else error = outcome.error();
}

// Keeps a tool that answers; otherwise forces the shipped copy in and probes once more.
Result<std::string> provide(const app::AppHandle& app, const std::string& name, const fs::path& dest,
                            Result<std::string> (*probe)(const fs::path&, std::chrono::seconds),
                            std::chrono::seconds time_limit) {
    // If the tool is absent and cannot be copied, there is nothing to ask: the copy is tried again
    // below and that error is reported. Each tool can be asked twice, so with the default limit of
    // 30 s the version checks of one bootstrap may hold the folder for about 120 s.
    if (ensure_bundled_tool(app, name, dest)) {
        auto first = probe(dest, time_limit);
        // A check that the end of the application stopped or refused, or that could not start for
        // want of descriptors, says nothing of the tool.
        if (first || process::own_groups_stopped() || process::short_of_descriptors()) return first;
    }
    auto copied = copy_bundled_tool(app, name, dest);
    if (!copied) return make_error(copied.error());
    return probe(dest, time_limit);
}

}  // namespace

Status ensure_bundled_tool(const app::AppHandle& app, const std::string& name, const fs::path& dest) {
    // Existence is enough here, even for a file that does not run; provide is what replaces such a
    // file.
    if (files::exists(dest)) return ok_status();
    return copy_bundled_tool(app, name, dest);
}

Status copy_bundled_tool(const app::AppHandle& app, const std::string& name, const fs::path& dest) {
    auto res = paths::resource_dir(app);
    if (!res) return make_error(res.error());
    // Order matters: the first path that exists wins. The whole list is named in the error when
    // none does.
    const fs::path candidates[] = {*res / "resources" / "bin" / name, *res / "bin" / name, *res / name};
    const fs::path* source = nullptr;
    for (const auto& candidate : candidates) {
        if (files::exists(candidate)) {
            source = &candidate;
            break;
        }
    }
    if (!source) {
        std::string tried;
        for (const auto& candidate : candidates)
            tried += (tried.empty() ? "" : ", ") + text::debug_quote(paths::to_text(candidate));
        return make_error("Bundled '" + name + "' not found. Tried: [" + tried + "]");
    }
    if (auto copied = copy_file_content(*source, dest); !copied)
        return make_error("Cannot copy " + quoted(*source) + " -> " + quoted(dest) + ": " + copied.error());
    // The copy took the source's mode less the umask, which may lack execute bits, so they are set
    // afterwards.
    return files::set_executable(
        dest, {"Cannot read permissions for " + quoted(dest) + ": ", "Cannot make " + quoted(dest) + " executable after copy: "});
}

int remove_leftovers(const app::AppHandle& app) {
    auto data = paths::app_data_dir(app);
    if (!data) return 0;
    // Keeps the sweep from running while a bootstrap copy or an ffmpeg extraction has its
    // temporary file in this folder.
    auto held = lock_tools_folder();
    // Every file of the tools folder is written through a temporary file: our temporary name of
    // any final name is ours.
    return files::remove_all_leftovers(*data / "tools");
}

Result<models::ToolStatus> bootstrap_tools(const app::AppHandle& app, const KeepStatus& keep,
                                           std::chrono::seconds time_limit) {
    auto data = paths::app_data_dir(app);
    if (!data) return make_error(data.error());
    const fs::path tools = *data / "tools";
    auto held = lock_tools_folder();
    if (auto made = files::create_dirs(tools); !made)
        return make_error("Cannot create tools dir " + quoted(tools) + ": " + made.error());

    models::ToolStatus status;
    const fs::path ytdlp = tools / "yt-dlp";
    const fs::path ffmpeg = tools / "ffmpeg";
    // A tool that cannot be provided does not fail the bootstrap: its error lands in the status
    // and the other tool is still handled.
    fill(provide(app, "yt-dlp", ytdlp, get_ytdlp_version, time_limit), status.yt_dlp_version, status.yt_dlp_ready,
         status.yt_dlp_error);
    fill(provide(app, "ffmpeg", ffmpeg, get_ffmpeg_version, time_limit), status.ffmpeg_version, status.ffmpeg_ready,
         status.ffmpeg_error);
    status.yt_dlp_path = paths::to_text(ytdlp);
    status.ffmpeg_path = paths::to_text(ffmpeg);
    status.tools_dir = paths::to_text(tools);

    // Best effort: a status file that cannot be written changes nothing of the answer.
    if (auto file = paths::tools_json_path(app))
        (void)files::write_atomic(*file, status.serialize(json::Style::pretty), files::Links::replace);
    if (keep) {
        // Runs with the folder still locked, so the callback must not call anything that takes
        // that lock. If it fails, tools.json may already hold the new status.
        if (auto kept = keep(status); !kept) return make_error(kept.error());
    }
    return status;
}

}  // namespace pelmo::services::tool_manager
