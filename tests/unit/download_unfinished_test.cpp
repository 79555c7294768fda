// What a stopped download removes: the file its post-processor was writing, as yt-dlp's lines name it.
#include <time.h>

#include <algorithm>

#include "download_processes.hpp"
#include "download_support.hpp"
#include "services/download_manager.hpp"
#include "services/download_unfinished_files.hpp"

namespace pelmo::testing {
namespace {

using services::download_manager::UnfinishedFiles;

// "@" in a line stands for the download folder.
struct StopCase {
    std::string name;
    std::vector<std::string> before;   // there before the run
    std::vector<std::string> lines;    // printed until the stop
    std::vector<std::string> written;  // written by the run
    std::vector<std::string> removed;
};

timespec changed_at(const fs::path& file) {
    struct stat st {};
    ::lstat(file.c_str(), &st);
    return st.st_ctim;
}

bool clock_past(const timespec& time) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now.tv_sec > time.tv_sec || (now.tv_sec == time.tv_sec && now.tv_nsec > time.tv_nsec);
}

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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (const auto& name : c.before) write_file(dir.path() / name, "old");
        for (const auto& name : c.before) ASSERT_TRUE(eventually([&] { return clock_past(changed_at(dir.path() / name)); }));
        UnfinishedFiles files;
        for (const auto& name : c.written) write_file(dir.path() / name, "new");
        for (std::string line : c.lines) {
            for (auto at = line.find('@'); at != std::string::npos; at = line.find('@', at + 1))
                line.replace(at, 1, dir.path().string());
            files.observe(line + "\n");
        }
        files.output_ended();
        files.remove(std::chrono::steady_clock::now());

        std::vector<std::string> all = c.before;
        all.insert(all.end(), c.written.begin(), c.written.end());
        for (const auto& name : all) {
            const bool removed = std::find(c.removed.begin(), c.removed.end(), name) != c.removed.end();
            EXPECT_EQ(fs::exists(dir.path() / name), !removed) << name;
        }
    }
}

// A link under the name is not the file ffmpeg wrote: it and its target stay.
TEST(DownloadUnfinished, ALinkIsLeftAlone) {
    TempDir dir;
    UnfinishedFiles files;
    write_file(dir.path() / "elsewhere.mp3", "x");
    fs::create_symlink(dir.path() / "elsewhere.mp3", dir.path() / "a.mp3");
    files.observe("[ExtractAudio] Destination: " + (dir.path() / "a.mp3").string());
    files.output_ended();
    files.remove(std::chrono::steady_clock::now());
    EXPECT_TRUE(fs::is_symlink(dir.path() / "a.mp3"));
    EXPECT_TRUE(fs::exists(dir.path() / "elsewhere.mp3"));
}

// The stop comes first; the line that names the file is read after it: the removal waits for it.
TEST(DownloadUnfinished, RemovalWaitsForTheLastLines) {
    TempDir dir;
    UnfinishedFiles files;
    write_file(dir.path() / "a.mp3", "cut");
    std::thread stop([&] { files.remove(std::chrono::steady_clock::now() + std::chrono::seconds(60)); });
    files.observe("[ExtractAudio] Destination: " + (dir.path() / "a.mp3").string());
    files.output_ended();
    stop.join();
    EXPECT_FALSE(fs::exists(dir.path() / "a.mp3"));
}

// A fake yt-dlp that has downloaded x.m4a and stays in its conversion to x.mp3, which holds "cut".
void write_fake_conversion(const fs::path& tools, const fs::path& out) {
    write_fake_ytdlp(tools, "[ \"$1\" = --version ] && { echo 2025.01.15; exit 0; }\n"
                            "out='" + out.string() + "'\nmkdir -p \"$out\"\n"
                            "echo \"[download] Destination: $out/x.m4a\"; printf whole > \"$out/x.m4a\"\n"
                            "echo \"PP|ExtractAudio started[ExtractAudio] Destination: $out/x.mp3\"\n"
                            "printf cut > \"$out/x.mp3\"\nexec sleep 60");
}

bool conversion_runs(const fs::path& out) {
    return eventually([&] { return read_file(out / "x.mp3") == "cut"; });
}

TEST(DownloadUnfinished, ACancelRemovesTheConversionsFile) {
    TempDir data;
    const fs::path tools = data.path() / "tools", out = data.path() / "out";
    fs::create_directories(tools);
    write_fake_conversion(tools, out);
    auto& app = make_app(data.path());
    std::atomic<bool> cancel{false};
    const services::download_manager::DownloadRequest request{"t", "https://x/a", "mp3", "best", out.string(),
                                                              "%(title)s.%(ext)s", tools.string()};
    std::thread canceler([&] {
        (void)conversion_runs(out);
        cancel = true;
    });
    const auto outcome = services::download_manager::download_item(app, request, cancel);
    canceler.join();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "Download đã bị huỷ.");
    EXPECT_FALSE(fs::exists(out / "x.mp3"));
    EXPECT_EQ(read_file(out / "x.m4a"), "whole");
}

TEST(DownloadUnfinished, QuittingRemovesTheConversionsFile) {
    TempDir data;
    const fs::path tools = data.path() / "tools", out = data.path() / "out";
    fs::create_directories(tools);
    write_fake_conversion(tools, out);
    write_text_program(tools / "ffmpeg", "#!/bin/sh\necho 'ffmpeg version 5.1'");
    write_settings(data.path(), out);
    Host host(data.path(), data.path() / "resources");
    ASSERT_EQ(host.call("get_tool_status")["value"]["yt_dlp_ready"], true);
    const json::Value video = {{"id", "x"}, {"title", "x"}, {"thumbnail", ""}, {"duration", nullptr}, {"channel", ""},
                               {"webpage_url", "https://x/a"}};
    ASSERT_EQ(host.call("add_to_queue", json::Value{{"video", video}, {"format", "mp3"}, {"quality", "best"}}.dump())["ok"], true);
    ASSERT_EQ(host.call("start_queue")["ok"], true);
    ASSERT_TRUE(conversion_runs(out));
    const auto status = host.end_input(std::chrono::seconds(10));
    ASSERT_TRUE(status) << "pelmo-host still runs after the end of its input";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_FALSE(fs::exists(out / "x.mp3"));
    EXPECT_EQ(read_file(out / "x.m4a"), "whole");
}

}  // namespace
}  // namespace pelmo::testing
