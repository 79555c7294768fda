// The output grammar: which line becomes which event, and the result-file search.
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>

#include "download_support.hpp"
#include "services/download_manager.hpp"
#include "utils/json_writer.hpp"
#include "utils/text.hpp"

namespace pelmo::testing {
namespace {

using services::download_manager::process_output_line;
using services::download_manager::resolve_newest_file;

// Checks two parts of the download manager without running a download. Lines in the form yt-dlp
// prints go one by one to process_output_line, and the events that the test application records
// are compared, in order and as exact JSON text, with the payloads listed in a LineCase. The
// result-file search runs on temporary folders: touch() gives entries fixed times, so that
// "newest" does not depend on the clock, and newest_in() opens the folder and passes its
// descriptor on.
struct LineCase {
    std::string line;
    std::string stream;
    std::vector<std::string> progress;  // expected download-progress payloads, in order
};

TEST(DownloadOutput, LinesBecomeLogThenProgressEvents) {
    // The near misses fix the grammar. "5%%" still reads as 5.0, but the space in "12.5 %" makes
    // the percent null; a missing field drops the progress event, while a surplus one is ignored.
    // Empty fields become null, prefixes are case-sensitive, and "extract merger" counts as
    // merging because that word is tested ahead of extract.
    const std::vector<LineCase> cases = {
        {"", "stdout", {}},
        {"   ", "stderr", {}},
        {"DLPROG|  1.4%| 2.00MiB/s|00:05", "stdout",
         {R"({"task_id":"t","stage":"downloading","percent":1.4,"speed":"2.00MiB/s","eta":"00:05","message":null})"}},
        {"DLPROG|100.0%|Unknown B/s|NA", "stdout",
         {R"({"task_id":"t","stage":"downloading","percent":100.0,"speed":"Unknown B/s","eta":"NA","message":null})"}},
        {"DLPROG|1%|2", "stdout", {}},
        {"DLPROG|5%%|a|b|c", "stdout",
         {R"({"task_id":"t","stage":"downloading","percent":5.0,"speed":"a","eta":"b","message":null})"}},
        {"DLPROG|Unknown%||", "stdout",
         {R"({"task_id":"t","stage":"downloading","percent":null,"speed":null,"eta":null,"message":null})"}},
        {"DLPROG|12.5 %|x|y", "stdout",
         {R"({"task_id":"t","stage":"downloading","percent":null,"speed":"x","eta":"y","message":null})"}},
        {"PP|Merger started[Merger] Merging formats into \"a.mp4\"", "stdout",
         {R"({"task_id":"t","stage":"merging","percent":null,"speed":null,"eta":null,"message":"Merger started[Merger] Merging formats into \"a.mp4\""})"}},
        {"PP|  [ExtractAudio] Destination: a.mp3  ", "stdout",
         {R"({"task_id":"t","stage":"converting","percent":null,"speed":null,"eta":null,"message":"[ExtractAudio] Destination: a.mp3"})"}},
        {"PP|Merger finished", "stdout",
         {R"({"task_id":"t","stage":"postprocessing","percent":null,"speed":null,"eta":null,"message":"Merger finished"})"}},
        {"PP|extract merger", "stdout",
         {R"({"task_id":"t","stage":"merging","percent":null,"speed":null,"eta":null,"message":"extract merger"})"}},
        {"[download] a.mp4 has already been downloaded", "stdout",
         {R"({"task_id":"t","stage":"done","percent":100.0,"speed":null,"eta":null,"message":"File đã tồn tại, bỏ qua."})"}},
        {"[download] Destination", "stdout", {}},
        {"dlprog|1%|a|b", "stdout", {}},
    };
    TempDir data;
    auto& app = make_app(data.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // One application serves all cases, so the events of the previous line have to go before
        // the next is counted.
        app.clear();
        process_output_line(c.line, c.stream, "t", app);
        const auto events = app.events();
        // The log event comes even for a blank line, hence the 1. This check is fatal because the
        // indexing below relies on the count.
        ASSERT_EQ(events.size(), 1 + c.progress.size());
        EXPECT_EQ(events[0].name, "download-log");
        const std::string trimmed(text::trim(c.line));
        // The log keeps the stream name and the trimmed text: three spaces on stderr become
        // "stderr: ".
        EXPECT_EQ(events[0].payload, json::quote(c.stream + ": " + trimmed));
        for (std::size_t i = 0; i < c.progress.size(); ++i) {
            EXPECT_EQ(events[i + 1].name, "download-progress");
            EXPECT_EQ(events[i + 1].payload, c.progress[i]);
        }
    }
}

void touch(const fs::path& path, long seconds, bool folder = false) {
    if (folder) fs::create_directories(path);
    else write_file(path, "x");
    // Access and modification time get the same value. They are set after the write, which would
    // otherwise put the current time back.
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// The guess on an open folder, as the engine makes it on a run's private folder.
std::optional<std::string> newest_in(const fs::path& dir, std::string_view url, std::string_view skip = {}) {
    // O_DIRECTORY makes the open fail on anything but a folder; that ends as no result, just like
    // a search that finds nothing.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto found = resolve_newest_file(fd, url, skip);
    ::close(fd);
    return found;
}

TEST(DownloadOutput, ResolveNewestFilePasses) {
    TempDir dir;
    const auto d = dir.path();
    touch(d / "Song [abc123].mp4", 1000);
    touch(d / "Other [abc123].webm", 2000);
    touch(d / "newest.mkv", 5000);
    touch(d / "NOTES.TXT", 9000);
    // Only a file can be the download: a folder or a link never is, even as the newest entry.
    touch(d / "sub", 9500, true);
    // Its name holds the key and its time is late, so it would win for abc123 if the search went
    // down into sub-folders.
    touch(d / "sub" / "deep [abc123].mp4", 9900);
    fs::create_symlink(d / "newest.mkv", d / "link [abc123].mp4");
    // The time is set on the link itself; following it would change newest.mkv from 5000 to 9990.
    const timespec link_time[2] = {{9990, 0}, {9990, 0}};
    ::utimensat(AT_FDCWD, (d / "link [abc123].mp4").c_str(), link_time, AT_SYMLINK_NOFOLLOW);
    // Our own record is skipped.
    touch(d / "record [abc123]", 9999);

    struct Case {
        std::string url;
        std::optional<std::string> expected;
    };
    // For v=abc123 the key ends at the "&", and of the two names holding it the .webm at 2000
    // beats the .mp4 at 1000. Where no name holds the key, the newest media file wins: newest.mkv
    // at 5000, although NOTES.TXT is at 9000.
    const std::vector<Case> cases = {
        {"https://www.youtube.com/watch?v=abc123&list=x&v=zzz", "Other [abc123].webm"},
        {"https://youtu.be/abc123", "newest.mkv"},             // no "v=": the whole link is the key, second pass
        {"https://www.youtube.com/watch?v=ABC123", "newest.mkv"},  // first pass is case-sensitive
        {"https://x/watch?v=", "NOTES.TXT"},                  // empty key: every file
        {"https://x/watch?v=nothing", "newest.mkv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(newest_in(d, c.url, "record [abc123]"), c.expected);
    }
}

TEST(DownloadOutput, ResolveNewestFileUpperCaseExtensionAndNothing) {
    TempDir dir;
    EXPECT_FALSE(newest_in(dir.path(), "https://x/watch?v=zz9"));
    touch(dir.path() / "readme.txt", 10);
    EXPECT_FALSE(newest_in(dir.path(), "https://x/watch?v=zz9"));
    // No name holds zz9, so the extension decides, whatever its case: CLIP.M4A is found although
    // readme.txt is newer, 10 against 5.
    touch(dir.path() / "CLIP.M4A", 5);
    EXPECT_EQ(newest_in(dir.path(), "https://x/watch?v=zz9"), "CLIP.M4A");
}

}  // namespace
}  // namespace pelmo::testing
