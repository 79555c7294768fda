// What a stopped download removes: the file its post-processor was writing, as yt-dlp's lines name it.
#include <time.h>

#include <algorithm>

#include "download_processes.hpp"
#include "download_support.hpp"
#include "services/download_manager.hpp"
#include "services/download_unfinished_files.hpp"

namespace pelmo::testing {
namespace {

using services::download_manager::DownloadFolder;
using services::download_manager::UnfinishedFiles;

// "@" in a line stands for the download folder; the files are named from it.
struct StopCase {
    std::string name;
    std::vector<std::string> before;   // there before the run
    // Without line ends; the test adds one to each.
    std::vector<std::string> lines;    // printed until the stop
    // All of these exist before the first line is observed, with the content "new".
    std::vector<std::string> written;  // written by the run
    // Names from `before` and `written` that are not listed here must still exist after the
    // removal.
    std::vector<std::string> removed;
};

// The tracking of an mp3 download into `out`, with the application's data folder beside it.
UnfinishedFiles mp3_files(const fs::path& out) {
    // The last argument limits which conversions count: a line naming notes.txt removes nothing.
    // Merges are still followed under their own extension, as a.temp.mp4 shows.
    return UnfinishedFiles(DownloadFolder(out.string(), "%(title)s.%(ext)s", out.parent_path() / "data"), ".mp3");
}

// The change time, unlike the modification time, cannot be set back by a program. lstat reads a
// link itself rather than its target.
timespec changed_at(const fs::path& file) {
    struct stat st {};
    ::lstat(file.c_str(), &st);
    return st.st_ctim;
}

// Strictly later: an equal time is not past, because a write in the same tick would get the same
// stamp.
bool clock_past(const timespec& time) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now.tv_sec > time.tv_sec || (now.tv_sec == time.tv_sec && now.tv_nsec > time.tv_nsec);
}

// Two kinds of target appear in the table. A conversion writes under the name its line gives,
// a.mp3. A merge or fix-up writes beside it with ".temp" before the extension: a.mp4 gives
// a.temp.mp4, and a name without an extension, a or .a, gives a.temp or .a.temp.
TEST(DownloadUnfinished, OnlyWhatTheStoppedPostProcessorWroteGoes) {
    const std::vector<StopCase> cases = {
        {"conversion", {}, {"[download] Destination: @/a.m4a", "PP|ExtractAudio started[ExtractAudio] Destination: @/a.mp3"},
         {"a.m4a", "a.mp3"}, {"a.mp3"}},
        {"conversion finished", {},
         {"[download] Destination: @/a.m4a", "PP|ExtractAudio started[ExtractAudio] Destination: @/a.mp3",
          "PP|ExtractAudio finishedDeleting original file @/a.m4a (pass -k to keep)"},
         {"a.mp3"}, {}},
        {"merge", {},
         {"[download] Destination: @/a.f0.mp4", "[download] Destination: @/a.f1.m4a",
          "PP|Merger started[Merger] Merging formats into \"@/a.mp4\""},
         {"a.f0.mp4", "a.f1.m4a", "a.temp.mp4"}, {"a.temp.mp4"}},
        // Renamed into place, the merged file is whole even before yt-dlp says so.
        {"merge renamed", {},
         {"[download] Destination: @/a.f0.mp4", "PP|Merger started[Merger] Merging formats into \"@/a.mp4\""},
         {"a.f0.mp4", "a.mp4"}, {}},
        {"merge glued to a finished fix-up", {},
         {"[download] Destination: @/a.f0.mp4",
          "PP|FixupM4a startedPP|FixupM4a finishedPP|Merger started[Merger] Merging formats into \"@/a.mp4\""},
         {"a.f0.mp4", "a.temp.mp4"}, {"a.temp.mp4"}},
        {"fix-up", {},
         {"[download] Destination: @/a.m4a", "PP|FixupM4a started[FixupM4a] Correcting container of \"@/a.m4a\""},
         {"a.m4a", "a.temp.m4a"}, {"a.temp.m4a"}},
        {"conversion over its own input", {}, {"[download] Destination: @/a.mp3", "[ExtractAudio] Destination: @/a.mp3"},
         {"a.mp3", "a.temp.mp3"}, {"a.temp.mp3"}},
        {"a name without an extension", {}, {"[Merger] Merging formats into \"@/a\""}, {"a.temp"}, {"a.temp"}},
        {"a name that begins with a dot", {}, {"[Merger] Merging formats into \"@/.a\""}, {".a.temp"}, {".a.temp"}},
        {"already downloaded", {"a.mp3"},
         {"[download] @/a.mp3 has already been downloaded",
          "PP|ExtractAudio started[ExtractAudio] Not converting audio @/a.mp3; file is already in target format mp3"},
         {}, {}},
        {"an old file not yet rewritten", {"a.mp3"},
         {"[download] Destination: @/a.m4a", "[ExtractAudio] Destination: @/a.mp3"}, {"a.m4a"}, {}},
        {"an old file rewritten", {"a.mp3"}, {"[download] Destination: @/a.m4a", "[ExtractAudio] Destination: @/a.mp3"},
         {"a.m4a", "a.mp3"}, {"a.mp3"}},
        {"a new download after a post-processor", {},
         {"[ExtractAudio] Destination: @/a.mp3", "[download] Destination: @/b.m4a"}, {"a.mp3", "b.m4a"}, {}},
        {"a conversion in a sub-folder of the template", {},
         {"[download] Destination: @/NA/a.m4a", "PP|ExtractAudio started[ExtractAudio] Destination: @/NA/a.mp3"},
         {"NA/a.m4a", "NA/a.mp3"}, {"NA/a.mp3"}},
        {"a merge in a sub-folder of the template", {},
         {"[download] Destination: @/NA/a.f0.mp4", "[download] Destination: @/NA/a.f1.m4a",
          "PP|Merger started[Merger] Merging formats into \"@/NA/a.mp4\""},
         {"NA/a.f0.mp4", "NA/a.f1.m4a", "NA/a.temp.mp4"}, {"NA/a.temp.mp4"}},
        // yt-dlp's lines echo titles and ids: a mark in them names no file of this download.
        {"a conversion into another extension than the item's", {}, {"[ExtractAudio] Destination: @/notes.txt"},
         {"notes.txt"}, {}},
        {"a mark inside a playlist line", {}, {"[download] Downloading playlist: x[ExtractAudio] Destination: @/a.mp3"},
         {"a.mp3"}, {}},
        {"a post-processing text inside an extractor line", {},
         {"[generic] x: PP|ExtractAudio started[ExtractAudio] Destination: @/a.mp3"}, {"a.mp3"}, {}},
        {"beside the download folder", {}, {"[ExtractAudio] Destination: @/../beside.mp3"}, {"../beside.mp3"}, {}},
        {"in the data folder", {}, {"[ExtractAudio] Destination: @/../data/logs/x.mp3"}, {"../data/logs/x.mp3"}, {}},
        {"a finished text inside a title", {},
         {"PP|ExtractAudio started[ExtractAudio] Destination: @/a.mp3", "[download] Downloading playlist: PP|ExtractAudio finished"},
         {"a.mp3"}, {"a.mp3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir base;
        const fs::path out = base / "out";
        for (const auto& name : c.before) write_file(out / name, "old");
        // File times advance in ticks. Without this wait a file rewritten below could carry the
        // same change time as the old one, and "an old file rewritten" could not be told from "an
        // old file not yet rewritten".
        for (const auto& name : c.before) ASSERT_TRUE(eventually([&] { return clock_past(changed_at(out / name)); }));
        // Made after the old files and before the new ones, so that what was there before the run
        // can be told from what the run wrote.
        UnfinishedFiles files = mp3_files(out);
        for (const auto& name : c.written) write_file(out / name, "new");
        // A copy, since the placeholder is replaced in place and the cases are const.
        for (std::string line : c.lines) {
            for (auto at = line.find('@'); at != std::string::npos; at = line.find('@', at + 1)) line.replace(at, 1, out.string());
            files.observe(line + "\n");
        }
        // Tells the tracker that no more lines will come. It must precede the removal, whose
        // deadline is already reached when it is called.
        files.output_ended();
        files.remove(std::chrono::steady_clock::now());

        // A name in both lists, such as a.mp3 in "an old file rewritten", is merely checked twice.
        std::vector<std::string> all = c.before;
        all.insert(all.end(), c.written.begin(), c.written.end());
        for (const auto& name : all) {
            const bool removed = std::find(c.removed.begin(), c.removed.end(), name) != c.removed.end();
            EXPECT_EQ(fs::exists(out / name), !removed) << name;
        }
    }
}

// A link under the name is not the file ffmpeg wrote: it and its target stay.
TEST(DownloadUnfinished, ALinkIsLeftAlone) {
    TempDir dir;
    // The tracker exists before the link does, so the link is not spared for being older than the
    // run.
    UnfinishedFiles files = mp3_files(dir.path());
    write_file(dir.path() / "elsewhere.mp3", "x");
    fs::create_symlink(dir.path() / "elsewhere.mp3", dir.path() / "a.mp3");
    files.observe("[ExtractAudio] Destination: " + (dir.path() / "a.mp3").string());
    files.output_ended();
    files.remove(std::chrono::steady_clock::now());
    // is_symlink looks at the link itself, while exists on the other path shows that the target
    // was not deleted through it.
    EXPECT_TRUE(fs::is_symlink(dir.path() / "a.mp3"));
    EXPECT_TRUE(fs::exists(dir.path() / "elsewhere.mp3"));
}

// The stop comes first; the line that names the file is read after it: the removal waits for it.
TEST(DownloadUnfinished, RemovalWaitsForTheLastLines) {
    TempDir dir;
    UnfinishedFiles files = mp3_files(dir.path());
    write_file(dir.path() / "a.mp3", "cut");
    // The thread may reach remove before or after the line is observed, and both orders must end
    // the same way. The 60 seconds are only an upper bound, as output_ended lets the removal go
    // ahead.
    std::thread stop([&] { files.remove(std::chrono::steady_clock::now() + std::chrono::seconds(60)); });
    // The text has no line end, so an unterminated last line must count too.
    files.observe("[ExtractAudio] Destination: " + (dir.path() / "a.mp3").string());
    files.output_ended();
    // Joined before the check, because the removal happens on that thread.
    stop.join();
    EXPECT_FALSE(fs::exists(dir.path() / "a.mp3"));
}

// A post-processor that a stop cuts short: what the fake yt-dlp has downloaded, and the file it
// stays writing, which holds "cut". `folder` is where yt-dlp writes under the download folder:
// "" or the sub-folder a template makes ("NA" for "%(uploader)s/").
struct Stopped {
    // Also the suffix of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    // Passed on as the requested format; it also picks whether the fake prints a conversion or a
    // merge line.
    std::string format;
    std::string folder;
    // Relative to the download folder, with `folder` already in the name; both must agree, because
    // the fake writes only the file name, under `folder`.
    std::vector<std::string> parts;
    // The file really being written, not always the one announced: a merge announces x.mp4 but
    // writes x.temp.mp4.
    std::string written;

    // GoogleTest finds this by argument lookup and prints the case's name instead of the bytes of
    // the struct.
    friend void PrintTo(const Stopped& c, std::ostream* out) { *out << c.name; }
};

const auto kStopped = ::testing::Values(
    Stopped{"conversion", "mp3", "", {"x.m4a"}, "x.mp3"},
    Stopped{"conversion_in_a_sub_folder", "mp3", "NA", {"NA/x.m4a"}, "NA/x.mp3"},
    Stopped{"merge", "mp4", "", {"x.f0.mp4", "x.f1.m4a"}, "x.temp.mp4"},
    Stopped{"merge_in_a_sub_folder", "mp4", "NA", {"NA/x.f0.mp4", "NA/x.f1.m4a"}, "NA/x.temp.mp4"});

std::string stopped_name(const ::testing::TestParamInfo<Stopped>& info) { return info.param.name; }

// The fake prints what yt-dlp prints for the case, writes its parts whole, then the cut file, and
// stays in the post-processor.
void write_fake_post_processor(const fs::path& tools, const fs::path& out, const Stopped& c) {
    // The version query exits before anything is written, so a tool check leaves no files behind.
    std::string body = "[ \"$1\" = --version ] && { echo 2025.01.15; exit 0; }\n"
                       "out='" + (c.folder.empty() ? out : out / c.folder).string() + "'\nmkdir -p \"$out\"\n";
    for (const auto& part : c.parts) {
        const std::string file = "$out/" + fs::path(part).filename().string();
        // printf adds no line end, so the content is exactly the "whole" that the tests compare
        // with.
        body += "echo \"[download] Destination: " + file + "\"; printf whole > \"" + file + "\"\n";
    }
    if (c.format == "mp3") body += "echo \"PP|ExtractAudio started[ExtractAudio] Destination: $out/x.mp3\"\n";
    else body += "printf 'PP|Merger started'; echo \"[Merger] Merging formats into \\\"$out/x.mp4\\\"\"\n";
    // The cut file comes last: once a test reads "cut", the parts are whole and the line naming
    // the file has been printed. exec puts sleep in the shell's place, so that no separate child
    // is left when the process is stopped.
    body += "printf cut > \"" + (out / c.written).string() + "\"\nexec sleep 60";
    write_fake_ytdlp(tools, body);
}

// The download folder beside the application's data folder, the fake tools in the latter.
class StoppedPostProcessor : public ::testing::TestWithParam<Stopped> {
protected:
    void SetUp() override {
        fs::create_directories(tools);
        write_fake_post_processor(tools, out, GetParam());
        write_text_program(tools / "ffmpeg", "#!/bin/sh\necho 'ffmpeg version 5.1'");
    }
    // Polls for the content rather than the existence of the file, which is briefly empty. False
    // means that the wait ran out.
    bool post_processor_runs() {
        return eventually([&] { return read_file(out / GetParam().written) == "cut"; });
    }
    void expect_removed_and_parts_kept() {
        EXPECT_FALSE(fs::exists(out / GetParam().written));
        for (const auto& part : GetParam().parts) EXPECT_EQ(read_file(out / part), "whole") << part;
    }
    // The fake ignores its arguments, so the template only has to match the sub-folder it writes
    // in: "NA" stands for a missing uploader.
    std::string template_of_case() const { return GetParam().folder.empty() ? "%(title)s.%(ext)s" : "%(uploader)s/%(title)s.%(ext)s"; }

    TempDir base;
    // Members are initialised in the order of declaration: base comes before the paths made from
    // it, and data before tools.
    const fs::path data = base / "data", tools = data / "tools", out = base / "out";
};

TEST_P(StoppedPostProcessor, ACancelRemovesItsFile) {
    auto& app = make_app(data);
    std::atomic<bool> cancel{false};
    const services::download_manager::DownloadRequest request{"t",          "https://x/a",      GetParam().format, "best",
                                                              out.string(), template_of_case(), tools.string()};
    // download_item blocks until the download is over, so the cancel has to come from another
    // thread. It is set even when the wait fails, so that the test does not sit out the fake's
    // sleep.
    std::thread canceler([&] {
        (void)post_processor_runs();
        cancel = true;
    });
    const auto outcome = services::download_manager::download_item(app, request, cancel);
    // Joined before the first ASSERT, which may return early: destroying a thread that is still
    // joinable ends the whole test program.
    canceler.join();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "Download đã bị huỷ.");
    expect_removed_and_parts_kept();
}

// All of the day's log files, one after another.
std::string logs_of(const fs::path& data) {
    std::string all;
    // With the error code, a missing logs folder gives an empty string instead of an exception.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(data / "logs", ec)) all += read_file(entry.path());
    return all;
}

// Quitting: the file goes, and the log says so; the download that the quit stopped did not fail.
TEST_P(StoppedPostProcessor, QuittingRemovesItsFileAndLogsIt) {
    // Written before the host starts, so that the download folder and template are in place for
    // it.
    write_settings(data, out, template_of_case());
    Host host(data, data / "resources");
    ASSERT_EQ(host.call("get_tool_status")["value"]["yt_dlp_ready"], true);
    const json::Value video = {{"id", "x"}, {"title", "x"}, {"thumbnail", ""}, {"duration", nullptr}, {"channel", ""},
                               {"webpage_url", "https://x/a"}};
    const auto added = json::Value{{"video", video}, {"format", GetParam().format}, {"quality", "best"}};
    ASSERT_EQ(host.call("add_to_queue", added.dump())["ok"], true);
    ASSERT_EQ(host.call("start_queue")["ok"], true);
    // Quitting before the cut file exists would leave nothing to remove, and the test would prove
    // nothing.
    ASSERT_TRUE(post_processor_runs());
    // Empty if the host has not exited within 10 seconds; otherwise the raw wait status, which the
    // macros below split into a normal exit and its code.
    const auto status = host.end_input(std::chrono::seconds(10));
    ASSERT_TRUE(status) << "pelmo-host still runs after the end of its input";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    expect_removed_and_parts_kept();
    const std::string log = logs_of(data);
    // The line feed in the searched text makes the path end the log line, so a longer name that
    // merely begins with it does not match.
    EXPECT_NE(log.find("Removed the unfinished file: " + (out / GetParam().written).string() + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Download failed"), std::string::npos) << log;
}

// Runs both tests for each of the four cases, under names that end in the case's name, such as
// "/merge".
INSTANTIATE_TEST_SUITE_P(PostProcessors, StoppedPostProcessor, kStopped, stopped_name);

}  // namespace
}  // namespace pelmo::testing
