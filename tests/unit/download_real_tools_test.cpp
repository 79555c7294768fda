// The download engine with Debian's yt-dlp and ffmpeg against a loopback media server.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>

#include "commands/commands.hpp"
#include "download_processes.hpp"
#include "download_support.hpp"
#include "utils/json_read.hpp"
#include "utils/paths.hpp"

namespace pelmo::testing {
namespace {

using models::QueueStatus;

bool have_real_tools() { return fs::exists("/usr/bin/yt-dlp") && fs::exists("/usr/bin/ffmpeg"); }

// A post-processor stopped midway: the file it writes in the private folder, and the result.
struct StoppedCase {
    const char* name;
    std::string link;  // on the media server
    std::string format;
    std::string written;
    std::string result;

    friend void PrintTo(const StoppedCase& c, std::ostream* out) { *out << c.name; }
};

const auto kStoppedCases = ::testing::Values(StoppedCase{"conversion", "long.m4a", "mp3", "long.mp3", "long.mp3"},
                                             StoppedCase{"merge", "long-dash/long.mpd", "mp4", "long.temp.mp4", "long.mp4"});

std::string stopped_case_name(const ::testing::TestParamInfo<StoppedCase>& info) { return info.param.name; }

// Until ffmpeg has created the post-processor's file in the private folder of the download in `out`.
bool ffmpeg_writes(const fs::path& out, const std::string& file) {
    const auto folder = working_folder_in(out, std::chrono::seconds(60));
    return folder && wait_for_process_in(out, file, "ffmpeg", std::chrono::seconds(60)) &&
           eventually([&] { return fs::exists(*folder / file); }, std::chrono::seconds(30));
}

// The folder's entries at every depth. A removal may be under way: an entry that goes while it is
// listed ends the listing, which the callers then take again.
std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().string());
    if (ec) names.push_back("(listing cut short: " + ec.message() + ")");
    std::sort(names.begin(), names.end());
    return names;
}

// Within a few seconds of a stop the download folder holds what it held before: no cut file, no
// part, no private folder.
void expect_as_before(const fs::path& out, const std::vector<std::string>& before) {
    EXPECT_TRUE(eventually([&] { return listing(out) == before; }, std::chrono::seconds(10)))
        << ::testing::PrintToString(listing(out));
}

// The ffmpeg that converts long.m4a in the private folder of the download in `out`, once it is past
// its start-up: from then on it outlives a parent that dies; before, it dies of the broken pipe.
std::optional<ProcessInfo> conversion_under_way(const fs::path& out) {
    const auto ffmpeg = wait_for_process_in(out, "long.mp3", "ffmpeg", std::chrono::seconds(60));
    if (!ffmpeg) return std::nullopt;
    const auto folder = working_folder_in(out, std::chrono::seconds(1));
    if (!folder || !wait_for_input_read(*ffmpeg, *folder / "long.m4a", 64 * 1024, std::chrono::seconds(30)))
        return std::nullopt;
    return ffmpeg;
}

// Seconds of media as ffprobe reads them, from a file or a link.
std::optional<double> duration_of(const std::string& media) {
    Child probe({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", media});
    const auto line = probe.read_line(std::chrono::seconds(60));
    probe.finish();
    if (!line || line->empty()) return std::nullopt;
    return std::atof(line->c_str());
}

// The result holds the whole media.
void expect_whole(const fs::path& file, const std::string& source) {
    const auto got = duration_of(file.string());
    const auto want = duration_of(source);
    ASSERT_TRUE(got && want);
    EXPECT_NEAR(*got, *want, 0.5);
}

// One loopback media server per suite, when Debian's tools are there to download from it.
class WithMediaServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (have_real_tools()) server_ = new MediaServer();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (!have_real_tools()) GTEST_SKIP() << "yt-dlp or ffmpeg is not installed";
        ASSERT_TRUE(server_ && server_->ready()) << "media server did not start";
    }

    static MediaServer* server_;
};

MediaServer* WithMediaServer::server_ = nullptr;

class RealTools : public WithMediaServer, protected DownloadFolders {
protected:
    void SetUp() override {
        WithMediaServer::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        fs::create_symlink("/usr/bin/yt-dlp", tools.path() / "yt-dlp");
        fs::create_symlink("/usr/bin/ffmpeg", tools.path() / "ffmpeg");
        fs::create_directories(out);
        write_settings(data.path(), out);
    }

    std::string add(const std::string& id, const std::string& url, const std::string& format,
                    const std::string& quality = "best") {
        models::VideoInfo v;
        v.id = id;
        v.title = id;
        v.webpage_url = url;
        auto answer = commands::add_to_queue(*state, app, v, format, quality);
        EXPECT_TRUE(answer) << answer.error();
        auto queue = state->queue->lock();
        return (**queue).back().id;
    }
    models::QueueItem item(std::size_t index) {
        auto queue = state->queue->lock();
        return (**queue).at(index);
    }
    bool worker_ended(std::chrono::seconds limit = std::chrono::seconds(180)) {
        return app.wait_until([&](const std::vector<Event>&) { return !is_running(*state); }, limit);
    }
    // Until the item's transfer has reported a percent.
    bool transfer_started(const std::string& id) {
        return app.wait_until([&](const std::vector<Event>& events) {
            for (const auto& e : events)
                if (e.name == "download-progress" && e.payload.find(id) != std::string::npos &&
                    e.payload.find("\"percent\":null") == std::string::npos)
                    return true;
            return false;
        });
    }
};

TEST_F(RealTools, ProbeAnswersAVideoInfo) {
    auto answer = commands::analyze_video(*state, "  " + server_->url("dash/clip.mpd") + "\n");
    ASSERT_TRUE(answer) << answer.error();
    auto info = json::Value::parse(*answer);
    EXPECT_EQ(info["id"], "clip");
    EXPECT_EQ(info["title"], "clip");
    EXPECT_EQ(info["webpage_url"], server_->url("dash/clip.mpd"));

    auto missing = commands::analyze_video(*state, server_->url("no-such.mp4"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Không thể lấy thông tin video: ")) << missing.error();
}

TEST_F(RealTools, MergeExtractAndAudioDownloads) {
    const auto mp4 = add("clip", server_->url("dash/clip.mpd"), "mp4", "720p");
    const auto mp3 = add("tone", server_->url("tone.m4a"), "mp3");
    const auto m4a = add("clip-audio", server_->url("dash/clip.mpd?audio"), "m4a");
    ASSERT_TRUE(commands::start_queue(app, *state));
    ASSERT_TRUE(worker_ended());

    const std::vector<std::pair<std::string, std::string>> expected = {{mp4, ".mp4"}, {mp3, ".mp3"}, {m4a, ".m4a"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto done = item(i);
        SCOPED_TRACE(done.video.webpage_url);
        EXPECT_EQ(done.status, QueueStatus::done) << done.error_message.value_or("");
        ASSERT_TRUE(done.output_path);
        EXPECT_TRUE(fs::is_regular_file(*done.output_path)) << *done.output_path;
        EXPECT_EQ(fs::path(*done.output_path).extension(), expected[i].second);
    }
    // Live progress with percent, speed and time left, and the merge stage of the mp4.
    bool full_progress = false, merging = false;
    for (const auto& e : app.events_named("download-progress")) {
        auto p = json::Value::parse(e.payload);
        if (p["task_id"] == mp4 && p["stage"] == "merging") merging = true;
        if (p["percent"].is_number() && p["speed"].is_string() && p["eta"].is_string()) full_progress = true;
    }
    EXPECT_TRUE(full_progress);
    EXPECT_TRUE(merging);
}

TEST_F(RealTools, CancelStopsAThrottledDownload) {
    const auto slow = add("long", server_->url("slow/long.m4a"), "m4a");
    add("tone", server_->url("tone.m4a"), "m4a");
    ASSERT_TRUE(commands::start_queue(app, *state));
    ASSERT_TRUE(transfer_started(slow));
    ASSERT_TRUE(commands::cancel_download(*state));
    ASSERT_TRUE(worker_ended(std::chrono::seconds(30)));
    EXPECT_EQ(item(0).status, QueueStatus::canceled);
    EXPECT_EQ(item(0).error_message, "Đã hủy.");
    EXPECT_EQ(item(1).status, QueueStatus::canceled);
    // Nothing is left once the stop's removal is through: no part, no finished file.
    EXPECT_TRUE(eventually([&] { return fs::is_empty(out); }, std::chrono::seconds(10)));
}

// yt-dlp's ffmpeg leads no group of its own: a cancel during the conversion must reach it too,
// or it goes on writing the mp3 with no parent while the next item runs.
TEST_F(RealTools, CancelDuringAConversionStopsFfmpeg) {
    fs::remove(tools.path() / "ffmpeg");
    fs::create_symlink(kRealtimeFfmpeg, tools.path() / "ffmpeg");
    OrphanReaper reaper;
    KillLeftovers leftovers(out.string());
    add("long", server_->url("long.m4a"), "mp3");
    add("tone", server_->url("tone.m4a"), "mp3");
    ASSERT_TRUE(commands::start_queue(app, *state));
    const auto ffmpeg = conversion_under_way(out);
    ASSERT_TRUE(ffmpeg) << "no conversion under way";
    const auto running = processes_naming(out.string());
    ASSERT_TRUE(commands::cancel_download(*state));
    ASSERT_TRUE(worker_ended(std::chrono::seconds(30)));
    EXPECT_EQ(item(0).status, QueueStatus::canceled);
    EXPECT_EQ(item(1).status, QueueStatus::canceled);
    // yt-dlp is reaped by the engine; ffmpeg, whose parent died with it, by the reaper here.
    for (const auto& p : running) EXPECT_TRUE(reaper.gone(p, p.parent != ::getpid(), std::chrono::seconds(10))) << p.name;
    EXPECT_TRUE(processes_naming(out.string()).empty());

    // The next run names its own file, not the one the conversion was writing.
    const auto again = add("tone-again", server_->url("tone.m4a"), "mp3");
    ASSERT_TRUE(commands::start_queue(app, *state));
    ASSERT_TRUE(worker_ended());
    const auto done = item(2);
    EXPECT_EQ(done.status, QueueStatus::done) << done.error_message.value_or("");
    EXPECT_EQ(done.output_path, (out / "tone.mp3").string());
}

// A recording of the user's, `seconds` long, made by ffmpeg.
void make_recording(const fs::path& file, int seconds) {
    fs::create_directories(file.parent_path());
    Child make({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                "sine=frequency=880:duration=" + std::to_string(seconds), "-c:a", "aac", file.string()});
    make.finish();
}

// yt-dlp never sees the download folder: a user's file of the name it would write, or would
// convert from, is neither taken as "already downloaded", converted, deleted nor replaced.
TEST_F(RealTools, AUsersFileOfTheSameNameStaysAsItIs) {
    if (!fs::exists("/usr/bin/ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
    make_recording(out / "tone.m4a", 1);
    const std::string mine = read_file(out / "tone.m4a");
    const std::string link = server_->url("tone.m4a");
    add("tone", link, "mp3");
    add("tone-m4a", link + "?again", "m4a");
    ASSERT_TRUE(commands::start_queue(app, *state));
    ASSERT_TRUE(worker_ended());
    const std::vector<fs::path> expected = {out / "tone.mp3", out / "tone (1).m4a"};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto done = item(i);
        SCOPED_TRACE(expected[i].string());
        EXPECT_EQ(done.status, QueueStatus::done) << done.error_message.value_or("");
        EXPECT_EQ(done.output_path, expected[i].string());
        expect_whole(expected[i], link);
    }
    EXPECT_EQ(read_file(out / "tone.m4a"), mine);
    for (const auto& e : app.events_named("download-log"))
        EXPECT_EQ(e.payload.find("has already been downloaded"), std::string::npos) << e.payload;
}

// A file of the final name that appears in the download folder while the download runs stays as
// it was written, and so does the first download of a link that is downloaded again: each
// download is kept whole beside them.
TEST_F(RealTools, NoFileIsReplaced) {
    if (!fs::exists("/usr/bin/ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
    const std::string link = server_->url("crawl/tone.m4a");
    const auto first = add("tone", link, "m4a");
    ASSERT_TRUE(commands::start_queue(app, *state));
    ASSERT_TRUE(transfer_started(first));
    write_file(out / "tone.m4a", "written meanwhile");
    ASSERT_TRUE(worker_ended());
    EXPECT_EQ(item(0).status, QueueStatus::done) << item(0).error_message.value_or("");
    EXPECT_EQ(item(0).output_path, (out / "tone (1).m4a").string());
    EXPECT_EQ(read_file(out / "tone.m4a"), "written meanwhile");
    expect_whole(out / "tone (1).m4a", link);

    const std::string downloaded = read_file(out / "tone (1).m4a");
    add("tone-again", server_->url("tone.m4a"), "m4a");
    ASSERT_TRUE(commands::start_queue(app, *state));
    ASSERT_TRUE(worker_ended());
    EXPECT_EQ(item(1).status, QueueStatus::done) << item(1).error_message.value_or("");
    EXPECT_EQ(item(1).output_path, (out / "tone (2).m4a").string());
    EXPECT_EQ(read_file(out / "tone (1).m4a"), downloaded);
    EXPECT_EQ(read_file(out / "tone (2).m4a"), downloaded);
}

// The download folder renamed while a download runs: the item names the file where it is.
TEST_F(RealTools, ARenamedDownloadFolderIsNamedAsItIsNow) {
    const auto slow = add("tone", server_->url("crawl/tone.m4a"), "m4a");
    ASSERT_TRUE(commands::start_queue(app, *state));
    ASSERT_TRUE(transfer_started(slow));
    const fs::path renamed = downloads.path() / "renamed";
    fs::rename(out, renamed);
    ASSERT_TRUE(worker_ended());
    EXPECT_EQ(item(0).status, QueueStatus::done) << item(0).error_message.value_or("");
    EXPECT_EQ(item(0).output_path, (fs::canonical(renamed) / "tone.m4a").string());
    EXPECT_TRUE(fs::is_regular_file(renamed / "tone.m4a"));
}

// yt-dlp killed from outside during a conversion: its ffmpeg goes with it, and the item fails. This
// ffmpeg does not die of its broken standard error either, as one that prints nothing would not.
TEST_F(RealTools, YtDlpKilledFromOutsideTakesItsGroupAlong) {
    fs::remove(tools.path() / "ffmpeg");
    write_file(tools.path() / "ffmpeg", "#!/bin/sh\ntrap '' PIPE\nexec '" + kRealtimeFfmpeg + "' \"$@\"\n");
    ::chmod((tools.path() / "ffmpeg").c_str(), 0755);
    OrphanReaper reaper;
    KillLeftovers leftovers(out.string());
    add("long", server_->url("long.m4a"), "mp3");
    ASSERT_TRUE(commands::start_queue(app, *state));
    const auto ffmpeg = conversion_under_way(out);
    ASSERT_TRUE(ffmpeg) << "no conversion under way";
    const pid_t group = ffmpeg->group;
    ASSERT_EQ(::kill(group, SIGKILL), 0);
    ASSERT_TRUE(worker_ended(std::chrono::seconds(30)));
    EXPECT_EQ(item(0).status, QueueStatus::error);
    EXPECT_EQ(item(0).error_message, "yt-dlp kết thúc với mã lỗi.");
    EXPECT_TRUE(reaper.group_gone(group, std::chrono::seconds(5)));
    EXPECT_TRUE(eventually([&] { return fs::is_empty(out); }, std::chrono::seconds(10)));
}

// A template of folders deeper than any fixed bound: a cancel still leaves nothing behind.
TEST_F(RealTools, ADeepTemplateLeavesNothingOnCancel) {
    std::string deep = "%(id)s";
    for (int i = 0; i < 70; ++i) deep += "/d";
    write_settings(data.path(), out, deep + "/%(title)s.%(ext)s");
    write_file(out / "mine.txt", "mine");
    const auto before = listing(out);
    const auto slow = add("long", server_->url("slow/long.m4a"), "m4a");
    ASSERT_TRUE(commands::start_queue(app, *state));
    ASSERT_TRUE(transfer_started(slow));
    ASSERT_TRUE(commands::cancel_download(*state));
    ASSERT_TRUE(worker_ended(std::chrono::seconds(30)));
    EXPECT_EQ(item(0).status, QueueStatus::canceled);
    expect_as_before(out, before);
}

// A template whose fields a site fills in with ".." or ".", at every place, once with yt-dlp
// confined by the kernel and once with the confinement switched off (the working folder alone).
struct ClimbCase {
    const char* name;
    std::string filename_template;
    bool confined;

    friend void PrintTo(const ClimbCase& c, std::ostream* out) { *out << c.name; }
};

// A link on the media server whose title, uploader and id the test chooses ("named/" gives the
// title and the id, the uploader is then "NA"), in a format.
struct ClimbLink {
    std::string path;
    std::string format;
    std::string title;
};

const std::vector<ClimbLink> kClimbLinks = {
    {"named/%2E%2E.mp4", "mp3", ".."},
    {"ld/t1/u1/%2E%2E", "mp4", "t1"},
    {"ld/%2E%2E/u2/v2", "mp3", ".."},
    {"ld/t3/%2E%2E/v3", "mp4", "t3"},
    {"ld/%2E%2E/%2E%2E/%2E%2E", "mp3", ".."},
    {"ld/%2E/%2E/%2E", "mp4", "."},
    {"ld/%2E%2E/%2E/%2E%2E", "mp4", ".."},
};

class RealToolsClimb : public RealTools, public ::testing::WithParamInterface<ClimbCase> {};

// The user's files of every name yt-dlp would aim at (the file, the one before the conversion)
// stay as they are, in the download folder, its parent and the one above; nothing new appears
// outside the download folder; every item is done with a file inside it.
TEST_P(RealToolsClimb, ASitesDotsChangeNothingOutsideTheDownloadFolder) {
    const ClimbCase& c = GetParam();
    std::optional<Unconfined> unconfined;
    if (!c.confined) unconfined.emplace();
    else if (!process::write_confinement().available) GTEST_SKIP() << "no Landlock: " << process::write_confinement().why_not;
    const fs::path dl = downloads.path() / "up" / "out";
    fs::create_directories(dl);
    write_settings(data.path(), dl, c.filename_template);
    // yt-dlp expands the variable at the template's start: a path that leads out of the download folder.
    ::setenv("PELMO_CLIMB_START", (downloads.path() / "expanded-").c_str(), 1);
    for (const fs::path& folder : {dl, dl.parent_path(), downloads.path()})
        for (const auto& link : kClimbLinks)
            for (const char* ext : {".mp4", ".mp3", ".mp4.mp3", ".m4a"})
                write_file(folder / (link.title + ext), "mine: " + (folder / (link.title + ext)).string());
    const auto files_below = [](const fs::path& top) {
        std::map<fs::path, std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(top))
            found[entry.path()] = fs::is_regular_file(entry.symlink_status()) ? read_file(entry.path()) : "(not a file)";
        return found;
    };
    const auto before = files_below(downloads.path());
    for (std::size_t i = 0; i < kClimbLinks.size(); ++i)
        add("v" + std::to_string(i), server_->url(kClimbLinks[i].path), kClimbLinks[i].format);
    ASSERT_TRUE(commands::start_queue(app, *state));
    ASSERT_TRUE(worker_ended());

    const fs::path real_dl = fs::canonical(dl);
    for (std::size_t i = 0; i < kClimbLinks.size(); ++i) {
        const auto done = item(i);
        SCOPED_TRACE(kClimbLinks[i].path + " " + kClimbLinks[i].format);
        EXPECT_EQ(done.status, QueueStatus::done) << done.error_message.value_or("");
        ASSERT_TRUE(done.output_path);
        EXPECT_TRUE(fs::is_regular_file(*done.output_path)) << *done.output_path;
        EXPECT_TRUE(paths::is_within(real_dl, paths::normal(*done.output_path))) << *done.output_path;
    }
    // The user's files as they were; new entries only in the download folder, once the private
    // folder is gone.
    EXPECT_TRUE(eventually([&] { return !private_folder_in(dl, std::chrono::seconds(0)); }, std::chrono::seconds(10)));
    auto after = files_below(downloads.path());
    std::erase_if(after, [&](const auto& entry) { return !before.contains(entry.first) && paths::is_within(dl, entry.first); });
    EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(Templates, RealToolsClimb, ::testing::ValuesIn([] {
    std::vector<ClimbCase> cases;
    for (const bool confined : {true, false}) {
        cases.push_back({confined ? "id_title_confined" : "id_title_unconfined", "%(id)s/%(title)s.%(ext)s", confined});
        cases.push_back({confined ? "uploader_title_confined" : "uploader_title_unconfined", "%(uploader)s/%(title)s.%(ext)s", confined});
        cases.push_back({confined ? "id_uploader_title_confined" : "id_uploader_title_unconfined",
                         "%(id)s/%(uploader)s/%(title)s.%(ext)s", confined});
        cases.push_back({confined ? "eight_folders_confined" : "eight_folders_unconfined",
                         "%(id)s/%(uploader)s/%(title)s/%(id)s/x/%(uploader)s/%(title)s/%(id)s/%(title)s.%(ext)s", confined});
        cases.push_back({confined ? "variable_id_title_confined" : "variable_id_title_unconfined",
                         "$PELMO_CLIMB_START%(id)s/%(title)s.%(ext)s", confined});
    }
    return cases;
}()), [](const auto& info) { return std::string(info.param.name); });

class RealToolsStopped : public RealTools, public ::testing::WithParamInterface<StoppedCase> {};

// A cancel while a post-processor writes: the download folder is as it was before (the parts go
// too), and the same link queued again downloads again and ends done with the whole media.
TEST_P(RealToolsStopped, CancelThenQueueAgainFinishesTheFile) {
    const StoppedCase& c = GetParam();
    if (!fs::exists("/usr/bin/ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
    fs::remove(tools.path() / "ffmpeg");
    fs::create_symlink(kRealtimeFfmpeg, tools.path() / "ffmpeg");
    KillLeftovers leftovers(out.string());
    write_file(out / "mine.txt", "mine");
    const auto before = listing(out);
    const std::string link = server_->url(c.link);
    add("long", link, c.format);
    ASSERT_TRUE(commands::start_queue(app, *state));
    ASSERT_TRUE(ffmpeg_writes(out, c.written));
    ASSERT_TRUE(commands::cancel_download(*state));
    ASSERT_TRUE(worker_ended(std::chrono::seconds(30)));
    ASSERT_EQ(item(0).status, QueueStatus::canceled);
    expect_as_before(out, before);

    fs::remove(tools.path() / "ffmpeg");
    fs::create_symlink("/usr/bin/ffmpeg", tools.path() / "ffmpeg");
    app.clear();
    add("long", link, c.format);
    ASSERT_TRUE(commands::start_queue(app, *state));
    ASSERT_TRUE(worker_ended());
    const auto done = item(1);
    EXPECT_EQ(done.status, QueueStatus::done) << done.error_message.value_or("");
    EXPECT_EQ(done.output_path, (out / c.result).string());
    expect_whole(out / c.result, link);
}

INSTANTIATE_TEST_SUITE_P(PostProcessors, RealToolsStopped, kStoppedCases, stopped_case_name);

// pelmo-host with Debian's tools in its resource folder (ffmpeg optionally reading in real time)
// and a home folder of its own.
class RealToolsHost : public WithMediaServer {
protected:
    std::unique_ptr<Host> start_host(const std::string& ffmpeg = "/usr/bin/ffmpeg") {
        const auto bin = data.path() / "res" / "bin";
        fs::create_directories(bin);
        fs::create_directories(home);
        fs::copy_file("/usr/bin/yt-dlp", bin / "yt-dlp", fs::copy_options::overwrite_existing);
        fs::copy_file(ffmpeg, bin / "ffmpeg", fs::copy_options::overwrite_existing);
        auto host = std::make_unique<Host>(app_data, data.path() / "res", Child::Env{{"HOME", home.string()}});
        auto status = host->call("get_tool_status")["value"];
        EXPECT_TRUE(status.is_object() && status["yt_dlp_ready"] == true && status["ffmpeg_ready"] == true) << status.dump();
        return host;
    }

    static void use_settings(Host& host, const std::string& download_dir, const std::string& filename_template) {
        models::AppSettings settings;
        settings.download_dir = download_dir;
        settings.filename_template = filename_template;
        auto saved = host.call("save_settings", R"({"settings":)" + settings.serialize() + "}");
        ASSERT_EQ(saved["ok"], true) << saved.dump();
    }

    // Queues one link and starts the queue: the item's id.
    static std::string queue_one(Host& host, const std::string& id, const std::string& url, const std::string& format) {
        const json::Value video = {{"id", id}, {"title", id}, {"thumbnail", ""}, {"duration", nullptr}, {"channel", ""},
                                   {"webpage_url", url}};
        auto added = host.call("add_to_queue", json::Value{{"video", video}, {"format", format}, {"quality", "best"}}.dump());
        EXPECT_EQ(added["ok"], true) << added.dump();
        EXPECT_EQ(host.call("start_queue")["ok"], true);
        return added["value"].value("id", "");
    }

    // The item once it has left the waiting and downloading states.
    static json::Value ended_item(Host& host, const std::string& id, std::chrono::seconds limit = std::chrono::seconds(120)) {
        json::Value ended;
        eventually([&] {
            const auto queue = host.call("get_queue");
            for (const auto& item : queue["value"])
                if (item["id"] == id && item["status"] != "waiting" && item["status"] != "downloading") ended = item;
            return ended.is_object();
        }, limit);
        return ended;
    }

    // The day's log of the host.
    fs::path only_log() const {
        fs::path log;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(app_data / "logs", ec)) log = entry.path();
        return log;
    }

    TempDir data;
    fs::path home = data.path() / "home";
    // The application's data folder, beside the download folders under data.path().
    fs::path app_data = data.path() / "app";
};

TEST_F(RealToolsHost, OutputPathNamesTheFileYtDlpWrote) {
    auto host = start_host();
    const fs::path out = data.path() / "out";
    const std::string by_uploader = "%(uploader)s/%(title)s.%(ext)s";
    struct Case {
        std::string name;
        std::string download_dir;
        std::string filename_template;
        std::string link;
        std::string format;
        std::function<void()> before;
        fs::path expected;
    };
    const std::vector<Case> cases = {
        // The template's sub-folder holds the result; the folder's only top-level media file is older.
        {"merged into a sub-folder", out.string(), by_uploader, "dash/clip.mpd", "mp4",
         [&] { write_file(out / "old.mp4", "x"); }, out / "NA/clip.mp4"},
        {"converted into a sub-folder", out.string(), by_uploader, "tone.m4a", "mp3", [] {}, out / "NA/tone.mp3"},
        // yt-dlp expands "~" itself.
        {"a download folder under ~", "~/x", "%(title)s.%(ext)s", "dash/clip.mpd?home", "mp4", [] {}, home / "x/clip.mp4"},
        // The same link again is downloaded again, beside the first; a newer file there is someone else's.
        {"downloaded again", out.string(), by_uploader, "tone.m4a?again", "mp3",
         [&] { write_file(out / "newer.mp3", "x"); }, out / "NA/tone (1).mp3"},
        // The template's ".." belongs to home: yt-dlp writes beside the download folder.
        {"a template that goes up", out.string(), "../x/%(title)s.%(ext)s", "dash/clip.mpd?up", "mp4",
         [&] { write_file(out / "holiday.mp4", "x"); }, data.path() / "x/clip.mp4"},
        // Names that yt-dlp would expand in a path or read as a template are only names here.
        {"a download folder named like a variable", (data.path() / "100% $HOME ~x").string(), "%(title)s.%(ext)s",
         "tone.m4a?named", "mp3", [] {}, data.path() / "100% $HOME ~x/tone.mp3"},
        {"a download folder named like another user's home", (data.path() / "~x").string(), "%(title)s.%(ext)s",
         "tone.m4a?tilde", "m4a", [] {}, data.path() / "~x/tone.m4a"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        use_settings(*host, c.download_dir, c.filename_template);
        c.before();
        const auto id = queue_one(*host, "v" + std::to_string(++n), server_->url(c.link), c.format);
        const auto item = ended_item(*host, id);
        ASSERT_TRUE(item.is_object()) << "the item did not end";
        EXPECT_EQ(item["status"], "done") << item.dump();
        EXPECT_EQ(item["output_path"], c.expected.string());
        EXPECT_TRUE(fs::is_regular_file(c.expected));
    }
}

// The template's first folder is what the user keeps there: a link to a folder is followed (the
// file lands where it leads, the link stays); where the file cannot go (a file of the user's, a
// folder on another file system) it is kept in the download folder itself, and the log says why.
TEST_F(RealToolsHost, AFinishedDownloadIsKeptWhateverItsFolderIs) {
    if (!fs::exists("/usr/bin/ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
    auto host = start_host();
    struct stat here {}, shm {};
    const bool other_file_system = ::stat(data.path().c_str(), &here) == 0 && ::stat("/dev/shm", &shm) == 0 &&
                                   here.st_dev != shm.st_dev;
    const TempDir elsewhere;  // names the folder on /dev/shm
    const fs::path shm_folder = fs::path("/dev/shm") / elsewhere.path().filename();
    // Removed however the test ends.
    const std::unique_ptr<const fs::path, void (*)(const fs::path*)> shm_guard(&shm_folder, [](const fs::path* folder) {
        std::error_code ec;
        fs::remove_all(*folder, ec);
    });
    struct Case {
        std::string name;
        std::function<void(const fs::path& out)> before;
        std::function<fs::path(const fs::path& out)> expected;
        std::string reason;  // in the log's warning; "" when the file went to its place
    };
    const std::vector<Case> cases = {
        {"a link to a folder",
         [&](const fs::path& out) {
             fs::create_directories(data.path() / "music/NA");
             fs::create_directories(out);
             fs::create_directory_symlink(data.path() / "music/NA", out / "NA");
         },
         [&](const fs::path&) { return fs::canonical(data.path() / "music/NA") / "tone.mp3"; }, ""},
        {"a file of the user's", [](const fs::path& out) { write_file(out / "NA", "mine"); },
         [](const fs::path& out) { return out / "tone.mp3"; }, "Not a directory (os error 20)"},
        {"a link to a folder on another file system",
         [&](const fs::path& out) {
             fs::create_directories(shm_folder);
             fs::create_directories(out);
             fs::create_directory_symlink(shm_folder, out / "NA");
         },
         [](const fs::path& out) { return out / "tone.mp3"; }, "Invalid cross-device link (os error 18)"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.name.find("another file system") != std::string::npos && !other_file_system) continue;
        const fs::path out = data.path() / ("out" + std::to_string(++n));
        c.before(out);
        const std::string na = fs::is_regular_file(fs::symlink_status(out / "NA")) ? read_file(out / "NA") : "";
        use_settings(*host, out.string(), "%(uploader)s/%(title)s.%(ext)s");
        const std::string link = server_->url("tone.m4a?" + std::to_string(n));
        const auto item = ended_item(*host, queue_one(*host, "v" + std::to_string(n), link, "mp3"));
        ASSERT_TRUE(item.is_object()) << "the item did not end";
        EXPECT_EQ(item["status"], "done") << item.dump();
        const fs::path expected = c.expected(out);
        EXPECT_EQ(item["output_path"], expected.string());
        expect_whole(expected, link);
        if (fs::is_symlink(out / "NA")) EXPECT_TRUE(fs::is_directory(out / "NA"));
        else EXPECT_EQ(read_file(out / "NA"), na);
        if (!c.reason.empty()) {
            const std::string warning = " WARN The download is kept as " + paths::quoted(expected) + ": it cannot go to " +
                                        paths::quoted(out / "NA/tone.mp3") + ": " + c.reason;
            EXPECT_TRUE(eventually([&] { return read_file(only_log()).find(warning) != std::string::npos; }))
                << read_file(only_log());
        }
    }
}

// A direct link's id is its file name: one of the private folders' form makes a folder of another
// name, so the next download's sweep in that folder leaves the file whole where the item says.
TEST_F(RealToolsHost, ASiteNamedFolderIsNeverSwept) {
    if (!fs::exists("/usr/bin/ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
    auto host = start_host();
    const fs::path out = data.path() / "out";
    use_settings(*host, out.string(), "%(id)s/%(title)s.%(ext)s");
    const std::string link = server_->url("named/.qorva-pelmo-unfinished-abcdefghijkl.m4a");
    const auto first = ended_item(*host, queue_one(*host, "v1", link, "m4a"));
    ASSERT_TRUE(first.is_object()) << "the item did not end";
    ASSERT_EQ(first["status"], "done") << first.dump();
    const fs::path file = first.value("output_path", "");
    EXPECT_EQ(file.parent_path(), out / "_qorva-pelmo-unfinished-abcdefghijkl");
    const std::string content = read_file(file);

    use_settings(*host, (out / "_qorva-pelmo-unfinished-abcdefghijkl").string(), "%(title)s.%(ext)s");
    const auto second = ended_item(*host, queue_one(*host, "v2", server_->url("tone.m4a"), "m4a"));
    EXPECT_EQ(second["status"], "done") << second.dump();
    use_settings(*host, out.string(), "%(id)s/%(title)s.%(ext)s");
    const auto third = ended_item(*host, queue_one(*host, "v3", server_->url("tone.m4a?again"), "m4a"));
    EXPECT_EQ(third["status"], "done") << third.dump();
    EXPECT_EQ(read_file(file), content);
    expect_whole(file, link);
}

// A link whose id echoes a line that names the settings as "already downloaded": the item's file is
// the one yt-dlp recorded, and the settings stay as they were.
TEST_F(RealToolsHost, AnEchoedAlreadyDownloadedLineIsNotTheItemsFile) {
    app_data = home / ".local/share/com.qorva.pelmo";
    auto host = start_host();
    const fs::path out = data.path() / "out";
    use_settings(*host, out.string(), "%(title)s.%(ext)s");
    const std::string settings = read_file(app_data / "config.json");
    const std::string link = server_->url("named/a%0A%5Bdownload%5D%20" + app_data.string() +
                                          "%2Fconfig.json%20has%20already%20been%20downloaded%0Ab.m4a");
    const auto item = ended_item(*host, queue_one(*host, "v", link, "m4a"));
    ASSERT_TRUE(item.is_object()) << "the item did not end";
    EXPECT_EQ(item["status"], "done") << item.dump();
    const fs::path file = item.value("output_path", "");
    EXPECT_EQ(file.parent_path(), out) << file;
    EXPECT_TRUE(fs::is_regular_file(file)) << file;
    EXPECT_EQ(read_file(app_data / "config.json"), settings);
    bool echoed = false;
    for (const auto& e : host->events())
        if (e["event"] == "download-log" && e["payload"].get<std::string>().find("config.json has already been downloaded") != std::string::npos)
            echoed = true;
    EXPECT_TRUE(echoed) << "yt-dlp did not echo the link's line";
}

// A generic link's id is its last path part, percent-decoded: "%0A" in the link makes Debian's yt-dlp
// print a line of the link author's choosing, here one that names the day's log as the extracted
// audio. The server never answers, so yt-dlp stays in its extraction until the cancel; the log stays.
TEST_F(RealToolsHost, ALinkThatNamesTheLogLeavesItOnCancel) {
    app_data = home / ".local/share/com.qorva.pelmo";
    auto host = start_host();
    use_settings(*host, (data.path() / "out").string(), "%(title)s.%(ext)s");
    fs::path log;
    ASSERT_TRUE(eventually([&] {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(app_data / "logs", ec)) log = entry.path();
        return !log.empty();
    }));
    const std::string name = log.filename().string();
    const std::string link = server_->url("hang/a%0A%5BExtractAudio%5D%20Destination%3A%20~%2F.local%2Fshare%2Fcom.qorva.pelmo%2Flogs%2F" +
                                          name + "%0Ab.x");
    const std::string id = queue_one(*host, "v", link, "mp3");
    const std::string crafted = ": [ExtractAudio] Destination: ~/.local/share/com.qorva.pelmo/logs/" + name;
    ASSERT_TRUE(host->wait_event([&](const json::Value& e) {
        return e["event"] == "download-log" && e["payload"].get<std::string>().ends_with(crafted);
    }, std::chrono::seconds(60))) << "yt-dlp did not print the link's line";
    // The log changed during the run.
    ASSERT_TRUE(eventually([&] { return read_file(log).find("Download started: " + link) != std::string::npos; }));
    EXPECT_EQ(host->call("cancel_download")["ok"], true);
    const auto item = ended_item(*host, id, std::chrono::seconds(30));
    EXPECT_EQ(item["status"], "canceled") << item.dump();
    EXPECT_TRUE(fs::is_regular_file(log)) << log;
    EXPECT_TRUE(eventually([&] { return read_file(log).find("Download cancelled: " + link) != std::string::npos; }))
        << read_file(log);
}

// Every byte of `text` that is not a letter or a digit, percent-encoded.
std::string percent_encoded(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c)) out += static_cast<char>(c);
        else out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
    return out;
}

// A link whose echoed id prints a line naming a user's file with a NUL after its name: system
// calls stop at the NUL, so anything that acted on the printed path would take the file itself.
struct NulCase {
    const char* name;
    std::string download_dir;  // under the home folder; "" is the home folder itself
    std::string format;
    std::string line;          // "{dl}" is the download folder
    std::string target;        // under the home folder
    bool quit = false;         // stopped by the end of pelmo-host's input, else by a cancel

    friend void PrintTo(const NulCase& c, std::ostream* out) { *out << c.name; }
};

const std::string kNul(1, '\0');

class RealToolsHostNul : public RealToolsHost, public ::testing::WithParamInterface<NulCase> {};

TEST_P(RealToolsHostNul, AStopLeavesTheNamedFile) {
    const NulCase& c = GetParam();
    app_data = home / ".local/share/com.qorva.pelmo";
    const fs::path dl = home / c.download_dir, target = home / c.target;
    write_file(target, "mine");
    auto host = start_host();
    KillLeftovers leftovers(data.path().string());
    use_settings(*host, dl.string(), "%(title)s.%(ext)s");
    std::string line = c.line;
    line.replace(line.find("{dl}"), 4, dl.string());
    const std::string link = server_->url("hang/a%0A" + percent_encoded(line) + "%0Ab.m4a");
    const std::string id = queue_one(*host, "v", link, c.format);
    ASSERT_TRUE(host->wait_event([&](const json::Value& e) {
        return e["event"] == "download-log" && e["payload"].get<std::string>().find(line) != std::string::npos;
    }, std::chrono::seconds(60))) << "yt-dlp did not print the link's line";
    // The file changes during the run, as a user's file does.
    write_file(target, "changed");
    if (c.quit) {
        const auto status = host->end_input(std::chrono::seconds(10));
        ASSERT_TRUE(status) << "pelmo-host still runs after the end of its input";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    } else {
        EXPECT_EQ(host->call("cancel_download")["ok"], true);
        EXPECT_EQ(ended_item(*host, id, std::chrono::seconds(30))["status"], "canceled");
    }
    EXPECT_EQ(read_file(target), "changed");
    // A cancel is answered before its removal ends; the quit waits for it.
    EXPECT_TRUE(eventually([&] { return !private_folder_in(dl, std::chrono::seconds(0)); }, std::chrono::seconds(10)));
    EXPECT_EQ(read_file(only_log()).find(kNul), std::string::npos) << "a raw NUL in the log";
}

std::vector<NulCase> nul_cases() {
    std::vector<NulCase> cases = {
        {"document", "Downloads", "mp3", "[ExtractAudio] Destination: {dl}/thesis.odt" + kNul + "/x.mp3", "Downloads/thesis.odt"},
        {"dotfile_with_home_as_download_folder", "", "mp3",
         "[ExtractAudio] Destination: {dl}/.local/share/recently-used.xbel" + kNul + "/x.mp3", ".local/share/recently-used.xbel"},
        {"merge_part", "Downloads", "mp4", "[Merger] Merging formats into \"{dl}/song.f140.m4a" + kNul + "/v.mp4\"",
         "Downloads/song.f140.m4a"},
    };
    const std::size_t n = cases.size();
    for (std::size_t i = 0; i < n; ++i) {
        NulCase quit = cases[i];
        quit.quit = true;
        cases.push_back(quit);
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Links, RealToolsHostNul, ::testing::ValuesIn(nul_cases()), [](const auto& info) {
    return std::string(info.param.name) + (info.param.quit ? "_quit" : "_cancel");
});

// pelmo-host killed during a download leaves its private folder behind; the next start of a
// download in that folder removes it.
TEST_F(RealToolsHost, AKilledHostsFolderGoesAtTheNextDownload) {
    const fs::path out = data.path() / "out";
    KillLeftovers leftovers(out.string());
    {
        auto host = start_host();
        use_settings(*host, out.string(), "%(title)s.%(ext)s");
        queue_one(*host, "v", server_->url("slow/long.m4a"), "m4a");
        ASSERT_TRUE(host->wait_event([](const json::Value& e) {
            return e["event"] == "download-progress" && e["payload"]["percent"].is_number();
        }, std::chrono::seconds(60)));
        const auto folder = private_folder_in(out, std::chrono::seconds(10));
        ASSERT_TRUE(folder);
        ASSERT_EQ(::kill(host->pid(), SIGKILL), 0);
        (void)host->end_input(std::chrono::seconds(10));
        // yt-dlp dies of its broken output at its next progress line.
        EXPECT_TRUE(eventually([&] { return processes_naming(out.string()).empty(); }, std::chrono::seconds(30)));
        EXPECT_TRUE(fs::is_directory(*folder)) << "nothing was left to remove";
    }
    auto host = start_host();
    const auto item = ended_item(*host, queue_one(*host, "w", server_->url("tone.m4a"), "m4a"));
    EXPECT_EQ(item["status"], "done") << item.dump();
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(out)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"tone.m4a"});
    EXPECT_NE(read_file(only_log()).find("Removed the unfinished files of an earlier run"), std::string::npos);
}

struct QuitCase {
    const char* name;
    std::string link;
    std::string format;
    std::string waits_for;  // the process that must be running when the input ends
    std::string named;      // a piece of its command line

    friend void PrintTo(const QuitCase& c, std::ostream* out) { *out << c.name; }
};

// How pelmo-host is made to end: the end of its input, or a quit signal.
struct HostEnd {
    const char* name;
    int signal;  // 0: the end of its input

    friend void PrintTo(const HostEnd& end, std::ostream* out) { *out << end.name; }
};

const auto kHostEnds = ::testing::Values(HostEnd{"end_of_input", 0}, HostEnd{"SIGTERM", SIGTERM},
                                         HostEnd{"SIGINT", SIGINT}, HostEnd{"SIGHUP", SIGHUP});

class RealToolsHostQuit : public RealToolsHost, public ::testing::WithParamInterface<std::tuple<QuitCase, HostEnd>> {};

// The end of pelmo-host's input or a quit signal while a download runs: the process ends at once
// with status 0 and leaves neither yt-dlp nor the ffmpeg it started behind, running or unreaped.
TEST_P(RealToolsHostQuit, AnEndLeavesNoDownloadBehind) {
    const auto& [c, end] = GetParam();
    OrphanReaper reaper;
    auto host = start_host(kRealtimeFfmpeg);
    const std::string folder = data.path().string();
    KillLeftovers leftovers(folder);
    use_settings(*host, (data.path() / "out").string(), "%(title)s.%(ext)s");
    queue_one(*host, "v", server_->url(c.link), c.format);
    // The test's own folder: the same test may run beside it.
    const auto waited = wait_for_process_in(data.path() / "out", c.named, c.waits_for, std::chrono::seconds(60));
    ASSERT_TRUE(waited) << c.waits_for << " did not start";
    if (c.waits_for == "ffmpeg") {
        const auto private_folder = working_folder_in(data.path() / "out", std::chrono::seconds(1));
        ASSERT_TRUE(private_folder);
        ASSERT_TRUE(wait_for_input_read(*waited, *private_folder / "long.m4a", 64 * 1024, std::chrono::seconds(30)));
    }
    if (c.waits_for == "yt-dlp") {
        // Some bytes came, then the transfer hangs: yt-dlp prints nothing more.
        ASSERT_TRUE(host->wait_event([](const json::Value& e) {
            return e["event"] == "download-progress" && e["payload"]["percent"].is_number();
        }, std::chrono::seconds(60)));
    }
    std::vector<ProcessInfo> running;
    for (const auto& p : processes_naming(folder))
        if (p.pid != host->pid()) running.push_back(p);

    const pid_t host_pid = host->pid();
    const auto status = host->end_by(end.signal, std::chrono::seconds(10));
    ASSERT_TRUE(status) << "pelmo-host still runs after " << end.name;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    // The host reaps its own child; a grandchild that lost its parent is adopted and reaped here.
    for (const auto& p : running)
        EXPECT_TRUE(reaper.gone(p, p.parent != host_pid, std::chrono::seconds(10))) << p.name << " " << p.pid;
    EXPECT_TRUE(processes_naming(folder).empty());
}

class RealToolsHostStopped : public RealToolsHost,
                             public ::testing::WithParamInterface<std::tuple<StoppedCase, HostEnd>> {};

// The same through quitting: the end of pelmo-host's input or a quit signal while a post-processor
// writes, then a new start on the same folders.
TEST_P(RealToolsHostStopped, QuitThenStartAgainFinishesTheFile) {
    const auto& [c, end] = GetParam();
    if (!fs::exists("/usr/bin/ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
    const fs::path out = data.path() / "out";
    write_file(out / "mine.txt", "mine");
    const auto before = listing(out);
    const std::string link = server_->url(c.link);
    KillLeftovers leftovers(data.path().string());
    {
        auto host = start_host(kRealtimeFfmpeg);
        use_settings(*host, out.string(), "%(title)s.%(ext)s");
        queue_one(*host, "v", link, c.format);
        // Its events read up to the post-processor's start: the host's output never fills up.
        ASSERT_TRUE(host->wait_event([](const json::Value& e) {
            return e["event"] == "download-progress" &&
                   (e["payload"]["stage"] == "converting" || e["payload"]["stage"] == "merging");
        }, std::chrono::seconds(60)));
        ASSERT_TRUE(ffmpeg_writes(out, c.written));
        const auto status = host->end_by(end.signal, std::chrono::seconds(10));
        ASSERT_TRUE(status) << "pelmo-host still runs after " << end.name;
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    }
    expect_as_before(out, before);
    const std::string log = read_file(only_log());
    EXPECT_NE(log.find("unfinished"), std::string::npos) << log;
    EXPECT_EQ(log.find("Download failed"), std::string::npos) << log;

    fs::remove(app_data / "tools" / "ffmpeg");
    auto host = start_host();
    const auto item = ended_item(*host, queue_one(*host, "v", link, c.format));
    ASSERT_TRUE(item.is_object()) << "the item did not end";
    EXPECT_EQ(item["status"], "done") << item.dump();
    EXPECT_EQ(item["output_path"], (out / c.result).string());
    expect_whole(out / c.result, link);
}

// "conversion_SIGTERM"
const auto case_and_end = [](const auto& info) {
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
};

INSTANTIATE_TEST_SUITE_P(PostProcessors, RealToolsHostStopped, ::testing::Combine(kStoppedCases, kHostEnds),
                         case_and_end);

INSTANTIATE_TEST_SUITE_P(Stages, RealToolsHostQuit,
                         ::testing::Combine(::testing::Values(QuitCase{"stalled_transfer", "stall/long.m4a", "m4a", "yt-dlp", "%(title)s"},
                                                              QuitCase{"conversion", "long.m4a", "mp3", "ffmpeg", "long.mp3"}),
                                            kHostEnds),
                         case_and_end);

}  // namespace
}  // namespace pelmo::testing
