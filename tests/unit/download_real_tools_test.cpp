// The download engine with Debian's yt-dlp and ffmpeg against a loopback media server.
#include "commands/commands.hpp"
#include "download_processes.hpp"
#include "download_support.hpp"
#include "utils/json_read.hpp"

namespace pelmo::testing {
namespace {

using models::QueueStatus;

bool have_real_tools() { return fs::exists("/usr/bin/yt-dlp") && fs::exists("/usr/bin/ffmpeg"); }

class RealTools : public ::testing::Test {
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

    static MediaServer* server_;
    TempDir data;
    TempDir tools;
    fs::path out = data.path() / "out";
    FakeApp& app = make_app(data.path());
    std::shared_ptr<app::AppState> state = ready_state(tools.path());
};

MediaServer* RealTools::server_ = nullptr;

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
    ASSERT_TRUE(app.wait_until([&](const std::vector<Event>& events) {
        for (const auto& e : events)
            if (e.name == "download-progress" && e.payload.find(slow) != std::string::npos &&
                e.payload.find("\"percent\":null") == std::string::npos)
                return true;
        return false;
    }));
    ASSERT_TRUE(commands::cancel_download(*state));
    ASSERT_TRUE(worker_ended(std::chrono::seconds(30)));
    EXPECT_EQ(item(0).status, QueueStatus::canceled);
    EXPECT_EQ(item(0).error_message, "Đã hủy.");
    EXPECT_EQ(item(1).status, QueueStatus::canceled);
    // What is left is yt-dlp's own partial file, never a finished one.
    for (const auto& entry : fs::directory_iterator(out))
        EXPECT_EQ(entry.path().extension(), ".part") << entry.path();
}

}  // namespace
}  // namespace pelmo::testing
