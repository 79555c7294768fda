// yt-dlp's output lines turned into events and the last destination; the result-file search.
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>

#include <charconv>
#include <system_error>

#include "app/logging.hpp"
#include "models/download_task.hpp"
#include "services/download_folder.hpp"
#include "services/download_manager.hpp"
#include "services/download_named_files.hpp"
#include "utils/json_writer.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"
#include "utils/unicode_case.hpp"

namespace pelmo::services::download_manager {

namespace {

constexpr std::string_view kProgressPrefix = "DLPROG|";
constexpr std::string_view kPostPrefix = "PP|";
constexpr std::string_view kDestinationPrefix = "[download] Destination: ";
constexpr std::string_view kAlreadyDownloaded = "has already been downloaded";
// Where yt-dlp names the final file: the merger's output, the extracted audio, a file it keeps.
constexpr std::string_view kMergerMark = "[Merger] Merging formats into \"";
constexpr std::string_view kExtractAudioMark = "[ExtractAudio] Destination: ";
constexpr std::string_view kDownloadMark = "[download] ";
// A fix-up: "[FixupM4a] Correcting container of "X"" and the like.
constexpr std::string_view kFixupMark = "[Fixup";
constexpr std::string_view kFixupOf = " of \"";
// The states of a post-processor that its "PP|" text reports.
constexpr std::string_view kStarted = "started";
constexpr std::string_view kFinished = "finished";

std::optional<std::string> non_empty(std::string_view text) {
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

// Whole text as a decimal number, an optional sign in front; anything else is no number.
std::optional<double> read_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<double> read_percent(std::string_view field) {
    std::string_view text = text::trim(field);
    while (!text.empty() && text.back() == '%') text.remove_suffix(1);
    return read_number(text);
}

void emit_progress(app::AppHandle& app, const models::ProgressEvent& event) {
    app.emit("download-progress", event.serialize());
}

void on_download_progress(std::string_view rest, const std::string& task_id, app::AppHandle& app) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const auto bar = rest.find('|');
        pieces.push_back(rest.substr(0, bar));
        if (bar == std::string_view::npos) break;
        rest.remove_prefix(bar + 1);
    }
    if (pieces.size() < 3) return;
    models::ProgressEvent event;
    event.task_id = task_id;
    event.stage = "downloading";
    event.percent = read_percent(pieces[0]);
    event.speed = non_empty(text::trim(pieces[1]));
    event.eta = non_empty(text::trim(pieces[2]));
    emit_progress(app, event);
}

std::string_view post_stage(std::string_view message) {
    auto has = [&](std::string_view needle) { return message.find(needle) != std::string_view::npos; };
    if (has("[Merger]") || has("merger")) return "merging";
    if (has("[ExtractAudio]") || has("extract")) return "converting";
    return "postprocessing";
}

void on_post_progress(std::string_view rest, const std::string& task_id, app::AppHandle& app) {
    models::ProgressEvent event;
    event.task_id = task_id;
    event.message = std::string(text::trim(rest));
    event.stage = std::string(post_stage(*event.message));
    emit_progress(app, event);
}

// The text before the closing quote that ends `text`.
std::optional<std::string_view> quoted_to_end(std::string_view text) {
    if (!text.ends_with('"')) return std::nullopt;
    text.remove_suffix(1);
    return text;
}

bool entry_exists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

}  // namespace

GluedPostTexts glued_post_texts(std::string_view line) {
    GluedPostTexts glued{false, line};
    for (;;) {
        std::string_view text = glued.rest;
        if (!text.starts_with(kPostPrefix)) return glued;
        text.remove_prefix(kPostPrefix.size());
        // The post-processor's name, as yt-dlp's class names go.
        std::size_t name = 0;
        while (name < text.size() && (g_ascii_isalnum(text[name]) || text[name] == '_')) ++name;
        if (name == 0 || name == text.size() || text[name] != ' ') return glued;
        text.remove_prefix(name + 1);
        if (text.starts_with(kStarted)) text.remove_prefix(kStarted.size());
        else if (text.starts_with(kFinished)) {
            text.remove_prefix(kFinished.size());
            glued.finished = true;
        } else return glued;
        glued.rest = text;
    }
}

std::optional<NamedFile> named_file(std::string_view line) {
    const std::string_view at = glued_post_texts(line).rest;
    if (at.starts_with(kDestinationPrefix))
        return NamedFile{Naming::destination, text::trim(at.substr(kDestinationPrefix.size()))};
    if (at.starts_with(kMergerMark)) {
        const auto quoted = quoted_to_end(at.substr(kMergerMark.size()));
        if (!quoted) return std::nullopt;
        return NamedFile{Naming::merger, *quoted};
    }
    if (at.starts_with(kExtractAudioMark))
        return NamedFile{Naming::extract_audio, text::trim(at.substr(kExtractAudioMark.size()))};
    if (at.starts_with(kDownloadMark) && at.ends_with(kAlreadyDownloaded)) {
        std::string_view middle = at.substr(kDownloadMark.size());
        if (middle.size() < kAlreadyDownloaded.size() + 1) return std::nullopt;
        middle.remove_suffix(kAlreadyDownloaded.size());
        if (!middle.ends_with(' ')) return std::nullopt;
        return NamedFile{Naming::already_downloaded, text::trim(middle)};
    }
    if (at.starts_with(kFixupMark)) {
        const auto of = at.find(kFixupOf, at.find("] "));
        if (of == std::string_view::npos) return std::nullopt;
        const auto quoted = quoted_to_end(at.substr(of + kFixupOf.size()));
        if (!quoted) return std::nullopt;
        return NamedFile{Naming::fixup, *quoted};
    }
    return std::nullopt;
}

namespace {

// Stored when its folder or the entry itself exists.
void store_named_file(const std::filesystem::path& path, const LastDestination& last_destination) {
    const bool known = (path.has_parent_path() && entry_exists(path.parent_path())) || entry_exists(path);
    if (!known || !last_destination) return;
    if (auto held = last_destination->lock()) **held = path;
}

void on_already_downloaded(const std::string& task_id, app::AppHandle& app) {
    models::ProgressEvent event;
    event.task_id = task_id;
    event.stage = "done";
    event.percent = 100.0;
    event.message = "File đã tồn tại, bỏ qua.";
    emit_progress(app, event);
}

}  // namespace

void process_output_line(std::string_view line, std::string_view stream, const std::string& task_id,
                         app::AppHandle& app, const LastDestination& last_destination, const DownloadFolder& folder) {
    const std::string_view trimmed = text::trim(line);
    std::string log_text(stream);
    log_text += ": ";
    log_text += trimmed;
    app.emit("download-log", json::quote(log_text));

    if (trimmed.starts_with(kProgressPrefix)) on_download_progress(trimmed.substr(kProgressPrefix.size()), task_id, app);
    else if (trimmed.starts_with(kPostPrefix)) on_post_progress(trimmed.substr(kPostPrefix.size()), task_id, app);
    else if (trimmed.starts_with(kDestinationPrefix)) {
        // No event: the destination is stored below.
    } else if (trimmed.find(kAlreadyDownloaded) != std::string_view::npos) on_already_downloaded(task_id, app);

    // Whatever the event, a line that names the file yt-dlp writes or keeps updates the result,
    // when the file is the download's; a fix-up rewrites the file named before.
    const auto named = named_file(trimmed);
    if (!named || named->text.empty()) return;
    const auto path = folder.resolve(named->text);
    if (!path) log::warn("Ignored a path outside the download's folder: " + std::string(named->text));
    else if (named->kind != Naming::fixup) store_named_file(*path, last_destination);
}

namespace {

// "v=ID&..." gives ID; a link without "v=" is its own key.
std::string video_key(std::string_view url) {
    const auto at = url.find("v=");
    if (at == std::string_view::npos) return std::string(url);
    std::string_view key = url.substr(at + 2);
    key = key.substr(0, key.find("v="));
    return std::string(key.substr(0, key.find('&')));
}

struct Entry {
    std::string name;  // raw bytes
    std::optional<timespec> modified;
};

bool not_older(const Entry& candidate, const Entry& best) {
    if (!candidate.modified) return !best.modified;
    if (!best.modified) return true;
    const auto &a = *candidate.modified, &b = *best.modified;
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec);
}

template <typename Test>
const Entry* newest(const std::vector<Entry>& entries, Test test) {
    const Entry* best = nullptr;
    for (const auto& entry : entries)
        if (test(entry) && (!best || not_older(entry, *best))) best = &entry;
    return best;
}

bool has_media_extension(const std::string& name) {
    const std::string lowered = text::to_lower(text::decode_lossy(name));
    for (std::string_view ext : {".mp4", ".mp3", ".m4a", ".webm", ".mkv"})
        if (lowered.ends_with(ext)) return true;
    return false;
}

}  // namespace

std::optional<std::filesystem::path> resolve_newest_file(const std::string& download_dir, std::string_view url) {
    // Without a download folder yt-dlp writes into its working folder.
    const std::filesystem::path dir = download_dir.empty() ? ytdlp_working_folder() : std::filesystem::path(download_dir);
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return std::nullopt;
    std::vector<Entry> entries;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        Entry entry{it->path().filename().string(), std::nullopt};
        struct stat st {};
        // The entry's own time: a link is not followed.
        if (::lstat(it->path().c_str(), &st) == 0) entry.modified = st.st_mtim;
        entries.push_back(std::move(entry));
    }
    const std::string key = video_key(url);
    const Entry* found =
        newest(entries, [&](const Entry& e) { return text::decode_lossy(e.name).find(key) != std::string::npos; });
    if (!found) found = newest(entries, [](const Entry& e) { return has_media_extension(e.name); });
    if (!found) return std::nullopt;
    return dir / found->name;
}

}  // namespace pelmo::services::download_manager
