// yt-dlp's output lines turned into events; the newest-file guess for a run without a record.
#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>

#include "models/download_task.hpp"
#include "services/download_manager.hpp"
#include "utils/json_writer.hpp"
#include "utils/paths.hpp"
#include "utils/tree_removal.hpp"
#include "utils/text.hpp"
#include "utils/unicode_case.hpp"

namespace pelmo::services::download_manager {

namespace {

// The first two marks repeat the literal starts of the two --progress-template values in
// download_arguments. Change them together: a line whose mark no longer matches would reach the
// log but give no progress event.
constexpr std::string_view kProgressPrefix = "DLPROG|";
constexpr std::string_view kPostPrefix = "PP|";
constexpr std::string_view kDestinationPrefix = "[download] Destination: ";
constexpr std::string_view kAlreadyDownloaded = "has already been downloaded";

// Turns an empty field into an absent one, so an event never carries an empty speed or ETA.
std::optional<std::string> non_empty(std::string_view text) {
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

// Whole text as a decimal number, an optional sign in front; anything else is no number.
std::optional<double> read_number(std::string_view text) {
    // std::from_chars takes a leading minus but refuses a plus, so one plus is dropped by hand.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use: "12abc" reads as 12 with the end
    // short of the text, and is refused here.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// "45.3%" gives 45.3; a word such as "Unknown" gives nothing, and the progress event then goes out
// without a percentage.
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
        // Empty pieces are kept, so positions hold: "5%||00:10" gives "5%", "" and "00:10".
        // Without a further bar, substr takes all that is left as the last piece.
        const auto bar = rest.find('|');
        pieces.push_back(rest.substr(0, bar));
        if (bar == std::string_view::npos) break;
        rest.remove_prefix(bar + 1);
    }
    // Pieces after the third are ignored; with fewer, the line stays in the log only.
    if (pieces.size() < 3) return;
    models::ProgressEvent event;
    event.task_id = task_id;
    event.stage = "downloading";
    event.percent = read_percent(pieces[0]);
    event.speed = non_empty(text::trim(pieces[1]));
    event.eta = non_empty(text::trim(pieces[2]));
    emit_progress(app, event);
}

// The merge test comes first, so a message that fits both tests counts as merging. The views
// returned point to literals and outlive the message.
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
                         app::AppHandle& app) {
    const std::string_view trimmed = text::trim(line);
    std::string log_text(stream);
    log_text += ": ";
    log_text += trimmed;
    // Sent before any rule is tried, so lines that match none still reach the log.
    app.emit("download-log", json::quote(log_text));

    // The "already downloaded" text is searched for anywhere in the line, so it must come last: a
    // destination whose file name holds those words would otherwise be reported as done.
    if (trimmed.starts_with(kProgressPrefix)) on_download_progress(trimmed.substr(kProgressPrefix.size()), task_id, app);
    else if (trimmed.starts_with(kPostPrefix)) on_post_progress(trimmed.substr(kPostPrefix.size()), task_id, app);
    else if (trimmed.starts_with(kDestinationPrefix)) {
        // No event: the finished file is known from yt-dlp's record, not from a printed path.
    } else if (trimmed.find(kAlreadyDownloaded) != std::string_view::npos) on_already_downloaded(task_id, app);
}

namespace {

// "v=ID&..." gives ID; a link without "v=" is its own key.
std::string video_key(std::string_view url) {
    const auto at = url.find("v=");
    // A full link holds "/", which no entry name can, so the search then falls to the media files.
    if (at == std::string_view::npos) return std::string(url);
    std::string_view key = url.substr(at + 2);
    // A second "v=" ends the key as well: "v=abc&v=def" is cut to "abc&", then to "abc".
    key = key.substr(0, key.find("v="));
    return std::string(key.substr(0, key.find('&')));
}

struct Entry {
    std::string name;  // raw bytes
    timespec modified;
};

// Seconds decide first, nanoseconds only when they are equal. Equal times count as not older, so
// in newest the later entry of the list wins a tie.
bool not_older(const Entry& candidate, const Entry& best) {
    const auto &a = candidate.modified, &b = best.modified;
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec);
}

// The pointer leads into `entries` and holds only while that vector is unchanged; null when no
// entry passes the test.
template <typename Test>
const Entry* newest(const std::vector<Entry>& entries, Test test) {
    const Entry* best = nullptr;
    for (const auto& entry : entries)
        if (test(entry) && (!best || not_older(entry, *best))) best = &entry;
    return best;
}

// Case does not matter, but the ending does: "CLIP.MP4" counts, "clip.mp4.part" does not.
bool has_media_extension(const std::string& name) {
    const std::string lowered = text::to_lower(text::decode_lossy(name));
    for (std::string_view ext : {".mp4", ".mp3", ".m4a", ".webm", ".mkv"})
        if (lowered.ends_with(ext)) return true;
    return false;
}

}  // namespace

// A folder that cannot be listed gives the same answer as one without a fitting file.
std::optional<std::string> resolve_newest_file(int dir_fd, std::string_view url, std::string_view skip) {
    auto names = files::entry_names(dir_fd);
    if (!names) return std::nullopt;
    return newest_of_entries(dir_fd, std::move(*names), url, skip);
}

std::optional<std::string> newest_of_entries(int dir_fd, std::vector<std::string> names, std::string_view url,
                                             std::string_view skip) {
    std::vector<Entry> entries;
    for (auto& name : names) {
        if (name == skip) continue;
        // An entry removed since the listing fails the call below and is passed over.
        struct stat st {};
        // Only a regular file can be the download, and a link is never followed.
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        // The name is moved only now, after fstatat has used it.
        entries.push_back(Entry{std::move(name), st.st_mtim});
    }
    const std::string key = video_key(url);
    const Entry* found =
        newest(entries, [&](const Entry& e) { return text::decode_lossy(e.name).find(key) != std::string::npos; });
    // Runs only when no name holds the key, so an older file with the key beats a newer media file
    // without it.
    if (!found) found = newest(entries, [](const Entry& e) { return has_media_extension(e.name); });
    if (!found) return std::nullopt;
    return found->name;
}

// The error_code form does not throw when the current folder cannot be read. With the empty
// answer, a relative download folder stays relative in download_folder.
std::filesystem::path ytdlp_working_folder() {
    std::error_code ec;
    auto here = std::filesystem::current_path(ec);
    return ec ? std::filesystem::path() : here;
}

}  // namespace pelmo::services::download_manager
