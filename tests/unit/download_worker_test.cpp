// The worker and the runner with fake yt-dlp scripts: outcomes, the events, and cancel.
#include <signal.h>

#include "commands/commands.hpp"
#include "download_processes.hpp"
#include "download_support.hpp"
#include "services/download_manager.hpp"
#include "utils/paths.hpp"

namespace pelmo::testing {
namespace {

using models::QueueStatus;

class Worker : public ::testing::Test, protected DownloadFolders {
protected:
    void SetUp() override {
        fs::create_directories(out);
        write_settings(data.path(), out);
    }
    std::string add(const std::string& id, const std::string& format = "mp4") {
        models::VideoInfo v;
        v.id = id;
        v.webpage_url = "https://x/watch?v=" + id;
        auto answer = commands::add_to_queue(*state, app, v, format, "best");
        EXPECT_TRUE(answer);
        auto queue = state->queue->lock();
        return (**queue).back().id;
    }
    models::QueueItem item(std::size_t index) {
        auto queue = state->queue->lock();
        return (**queue).at(index);
    }
    bool worker_ended() {
        return app.wait_until([&](const std::vector<Event>&) { return !is_running(*state); });
    }
    void start() {
        auto started = commands::start_queue(app, *state);
        ASSERT_TRUE(started) << started.error();
    }
    // The fake's pid, written by the script into pid.txt.
    pid_t fake_pid() {
        for (int i = 0; i < 600; ++i) {
            const auto pid = static_cast<pid_t>(std::atoi(read_file(tools.path() / "pid.txt").c_str()));
            if (pid > 0) return pid;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return 0;
    }
    // The fakes write their pid beside themselves, and the user's files into the download folder.
    Unconfined unconfined;
};

TEST_F(Worker, DoneWithTheRecordedFileAndItsEvents) {
    const auto file = out / "clip.mp4";
    write_fake_ytdlp(tools.path(), kPathsOfYtDlp + "echo '[download] Destination: " + out.string() + "/clip.f0.mp4'\n"
                                   "echo 'DLPROG| 50.0%|1.00KiB/s|00:01'\n"
                                   "echo 'WARNING: on stderr' >&2\n"
                                   "echo '[download] Destination: " + file.string() + "'\n"
                                   "printf 'PP|Merger started[Merger] Merging'\n"
                                   "finish clip.mp4");
    const auto id = add("a");
    start();
    ASSERT_TRUE(worker_ended());
    const auto done = item(0);
    EXPECT_EQ(done.status, QueueStatus::done);
    EXPECT_EQ(done.stage, "done");
    EXPECT_EQ(done.progress, 100);
    EXPECT_EQ(done.output_path, file.string());
    EXPECT_EQ(done.error_message, std::nullopt);
    EXPECT_EQ(done.speed, std::nullopt);

    ASSERT_TRUE(app.wait_until([](const std::vector<Event>& events) {
        for (auto& e : events)
            if (e.payload.find("merging") != std::string::npos) return true;
        return false;
    }));
    auto logs = app.events_named("download-log");
    bool saw_stderr = false;
    for (auto& e : logs) saw_stderr = saw_stderr || e.payload == "\"stderr: WARNING: on stderr\"";
    EXPECT_TRUE(saw_stderr);
    const auto progress = app.events_named("download-progress");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress[0].payload, R"({"task_id":")" + id +
                                       R"(","stage":"downloading","percent":50.0,"speed":"1.00KiB/s","eta":"00:01","message":null})");
    // Added, started, stored, ended.
    EXPECT_EQ(app.events_named("queue-updated").size(), 4u);
}

// A download folder that is a link to nothing (a drive not mounted): the item says so, and nothing
// is made where the link leads.
TEST_F(Worker, ADownloadFolderThatLeadsNowhere) {
    const fs::path dl = downloads.path() / "dl";
    fs::create_symlink(downloads.path() / "unmounted/dl", dl);
    write_settings(data.path(), dl);
    write_fake_ytdlp(tools.path(), kPathsOfYtDlp + "finish clip.mp4");
    add("a");
    start();
    ASSERT_TRUE(worker_ended());
    EXPECT_EQ(item(0).status, QueueStatus::error);
    EXPECT_EQ(item(0).error_message, "Không thể tạo thư mục tạm trong " + paths::quoted(dl) + ": " + paths::quoted(dl) +
                                         " is a link to a folder that does not exist");
    EXPECT_FALSE(fs::exists(downloads.path() / "unmounted"));
}

// yt-dlp keeps its private folder's lock open: one that outlives the application (killed with
// kill -9) keeps its folder from the next start's sweep until it ends.
TEST_F(Worker, YtDlpHoldsItsPrivateFolder) {
    write_fake_ytdlp(tools.path(), kPathsOfYtDlp +
                                       "for fd in /proc/$$/fd/*; do [ \"$(readlink \"$fd\")\" = \"$private\" ] && echo holds; done\n"
                                       "finish clip.mp4");
    add("a");
    start();
    ASSERT_TRUE(worker_ended());
    EXPECT_EQ(item(0).status, QueueStatus::done);
    EXPECT_TRUE(app.wait_until([](const std::vector<Event>& events) {
        for (const auto& e : events)
            if (e.payload == "\"stdout: holds\"") return true;
        return false;
    }));
}

TEST_F(Worker, OutcomeRules) {
    struct Case {
        std::string body;
        QueueStatus status;
        std::optional<std::string> path;  // under `out`
        std::optional<std::string> error;
    };
    const std::string o = out.string();
    // The user's files in the download folder, newer than anything of the run: never the result,
    // never changed.
    const std::string users = ": > '" + o + "/holiday [k].mp4'; echo theirs > '" + o + "/clip.mp4'; echo theirs > '" + o +
                              "/clip (1).mp4'; echo theirs > '" + o + "/kept.mp3'\n";
    const std::string older = "touch -d 2001-01-01 ";
    const std::vector<Case> cases = {
        // No record: the newest file of the run holding the video key.
        {": > 'older [k1].mp4'; : > 'newer [k1].webm'; " + older + "'older [k1].mp4'", QueueStatus::done,
         "newer [k1].webm", std::nullopt},
        // A printed destination is no result, whatever it names.
        {"echo '[download] Destination: " + o + "/clip.mp4'; : > 'x [k2].mkv'", QueueStatus::done, "x [k2].mkv",
         std::nullopt},
        // The recorded file, in a sub-folder of the template, goes out with its folder.
        {kPathsOfYtDlp + "finish NA/clip.mp4; " + older + "NA/clip.mp4; : > 'newer.mp4'", QueueStatus::done,
         "NA/clip.mp4", std::nullopt},
        // A name that is taken in the download folder is never replaced.
        {kPathsOfYtDlp + "finish clip.mp4", QueueStatus::done, "clip (2).mp4", std::nullopt},
        // A record that names no file of the run is no record: outside the folder, its ".." steps
        // folded, the folder itself, a link at the record's name. Then only the run's own files count.
        {kPathsOfYtDlp + "echo '[download] " + o + "/kept.mp3 has already been downloaded'; record ../kept.mp3",
         QueueStatus::error, std::nullopt, "Không tìm thấy file đã tải."},
        {kPathsOfYtDlp + "printf '\"%s\"\\n' \"$private/../holiday [k].mp4\" \"$private\" '" + o +
             "/kept.mp3' > \"$rec\"; : > 'z [k5].mp3'",
         QueueStatus::done, "z [k5].mp3", std::nullopt},
        {kPathsOfYtDlp + "ln -s '" + o + "/kept.mp3' \"$rec\"", QueueStatus::error, std::nullopt,
         "Không tìm thấy file đã tải."},
        {kPathsOfYtDlp + "echo \"\\\"$private/.qorva-pelmo-record\\\"\" >> \"$rec\"", QueueStatus::error,
         std::nullopt, "Không tìm thấy file đã tải."},
        // A relative record is read from yt-dlp's working folder.
        {kPathsOfYtDlp + ": > 'r [x].m4a'; : > 'newer.m4a'; echo '\"r [x].m4a\"' > \"$rec\"", QueueStatus::done,
         "r [x].m4a", std::nullopt},
        // A recorded file that is gone after the run is passed over.
        {kPathsOfYtDlp + "record gone.mp4; : > 'y [k9].mkv'", QueueStatus::done, "y [k9].mkv", std::nullopt},
        {"exit 0", QueueStatus::error, std::nullopt, "Không tìm thấy file đã tải."},
        {"echo 'ERROR: fail' >&2; exit 1", QueueStatus::error, std::nullopt, "yt-dlp kết thúc với mã lỗi."},
        {"kill -9 $$", QueueStatus::error, std::nullopt, "yt-dlp kết thúc với mã lỗi."},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        fs::remove_all(out);
        fs::create_directories(out);
        // Each case its own video key, so earlier files never match.
        write_fake_ytdlp(tools.path(), users + c.body);
        state = ready_state(tools.path());
        add("k" + std::to_string(++n));
        start();
        ASSERT_TRUE(worker_ended());
        const auto ended = item(0);
        EXPECT_EQ(ended.status, c.status);
        EXPECT_EQ(ended.error_message, c.error);
        if (c.path) {
            EXPECT_EQ(ended.output_path, (out / *c.path).string());
            EXPECT_TRUE(fs::is_regular_file(out / *c.path));
        } else {
            EXPECT_EQ(ended.output_path, std::nullopt);
        }
        // Whatever the outcome, the run's private folder is gone and the user's files are as they were.
        for (const auto& entry : fs::recursive_directory_iterator(out))
            EXPECT_EQ(entry.path().filename().string().find("qorva-pelmo"), std::string::npos) << entry.path();
        for (const char* name : {"clip.mp4", "clip (1).mp4", "kept.mp3"}) EXPECT_EQ(read_file(out / name), "theirs\n") << name;
        EXPECT_TRUE(fs::is_regular_file(out / "holiday [k].mp4"));
    }
}

TEST_F(Worker, AProgramThatCannotStartIsTheItemsError) {
    write_text_program(tools.path() / "yt-dlp", ": > '" + out.string() + "/by-the-shell [a].mp4'");
    struct Case {
        fs::path tools_dir;
        std::string error;
    };
    const std::vector<Case> cases = {
        {tools.path() / "nowhere", "Không thể khởi động yt-dlp: No such file or directory (os error 2)"},
        {tools.path(), "Không thể khởi động yt-dlp: Exec format error (os error 8)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        state = ready_state(c.tools_dir);
        add("a");
        start();
        ASSERT_TRUE(worker_ended());
        EXPECT_EQ(item(0).status, QueueStatus::error);
        EXPECT_EQ(item(0).error_message, c.error);
    }
    EXPECT_TRUE(fs::is_empty(out));
}

// yt-dlp writes its progress to standard output and nothing to standard error: a cancel must still
// stop it. Left alone, the fake would finish with a file after 20 s and the item would be done.
TEST_F(Worker, CancelStopsADownloadThatOnlyPrintsProgress) {
    const auto file = out / "late [a].mp4";
    write_fake_ytdlp(tools.path(), "echo $$ > \"$(dirname \"$0\")/pid.txt\"\n"
                                   "i=0; while [ $i -lt 400 ]; do echo \"DLPROG| $i%|1KiB/s|00:10\"; sleep 0.05; i=$((i+1)); done\n"
                                   ": > '" + file.string() + "'");
    add("a");
    add("b");
    start();
    const pid_t pid = fake_pid();
    ASSERT_TRUE(app.wait_until([](const std::vector<Event>& events) {
        for (auto& e : events)
            if (e.name == "download-progress") return true;
        return false;
    }));
    ASSERT_TRUE(commands::cancel_download(*state));
    ASSERT_TRUE(worker_ended());
    EXPECT_EQ(item(0).status, QueueStatus::canceled);
    EXPECT_EQ(item(0).error_message, "Đã hủy.");
    EXPECT_FALSE(fs::exists(file));
    // The script is gone and reaped.
    EXPECT_EQ(::kill(pid, 0), -1);
    // The request stays in force: the next item is started and stopped at once.
    EXPECT_EQ(item(1).status, QueueStatus::canceled);

    // Until the next start clears it.
    write_fake_ytdlp(tools.path(), ": > 'c [c].mp4'");
    add("c");
    start();
    ASSERT_TRUE(worker_ended());
    EXPECT_EQ(item(2).status, QueueStatus::done);
}

TEST_F(Worker, CancelStopsASilentDownload) {
    write_fake_ytdlp(tools.path(), "echo $$ > \"$(dirname \"$0\")/pid.txt\"\nexec sleep 20");
    add("a", "m4a");
    start();
    const pid_t pid = fake_pid();
    ASSERT_TRUE(commands::cancel_download(*state));
    ASSERT_TRUE(worker_ended());
    EXPECT_EQ(item(0).status, QueueStatus::canceled);
    EXPECT_EQ(::kill(pid, 0), -1);
}

// Output that never ends a line must not hold a cancel off: ffmpeg's own progress ends in "\r"
// (ffmpeg can write to yt-dlp's standard error), and one line can be endless. Each on standard
// error, which the runner reads itself, and on standard output.
TEST_F(Worker, CancelHoldsWhateverTheToolWrites) {
    OrphanReaper reaper;
    const std::vector<std::pair<std::string, std::string>> writers = {
        {"ffmpeg progress every 50 ms",
         "i=0; while [ $i -lt 2400 ]; do printf 'frame=%5d fps= 25 q=-1.0 size=%8dkB time=00:00:%02d.00 speed=1.00x    \\r' "
         "$i $i $((i % 60)); sleep 0.05; i=$((i+1)); done"},
        {"a 2000 MiB line", "head -c 2097152000 /dev/zero | tr '\\0' x"},
    };
    for (const std::string stream : {"stderr", "stdout"}) {
        for (const auto& [name, writer] : writers) {
            SCOPED_TRACE(stream + ": " + name);
            const std::string to = stream == "stderr" ? " >&2" : "";
            fs::remove(tools.path() / "pid.txt");
            write_fake_ytdlp(tools.path(), "echo $$ > \"$(dirname \"$0\")/pid.txt\"\necho started" + to + "\n{ " + writer +
                                               "; }" + to + "\n: > '" + out.string() + "/late [a].mp4'");
            state = ready_state(tools.path());
            app.clear();
            add("a");
            start();
            const pid_t group = fake_pid();
            ASSERT_GT(group, 0);
            KillGroup kill_group(group);
            // The runner is past its first line: what follows never ends one.
            ASSERT_TRUE(app.wait_until([&](const std::vector<Event>& events) {
                for (const auto& e : events)
                    if (e.payload == "\"" + stream + ": started\"") return true;
                return false;
            }));
            ASSERT_TRUE(commands::cancel_download(*state));
            ASSERT_TRUE(worker_ended());
            EXPECT_EQ(item(0).status, QueueStatus::canceled);
            EXPECT_TRUE(reaper.group_gone(group, std::chrono::seconds(30)));
        }
    }
}

TEST_F(Worker, ARunnerSeesTheCancelAndSaysSo) {
    write_fake_ytdlp(tools.path(), "exec sleep 20");
    std::atomic<bool> cancel{true};
    services::download_manager::DownloadRequest request{"t", "https://x", "mp4", "best", out.string(), "%(title)s.%(ext)s",
                                                        tools.path().string()};
    auto outcome = services::download_manager::download_item(app, request, cancel);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "Download đã bị huỷ.");
}

}  // namespace
}  // namespace pelmo::testing
