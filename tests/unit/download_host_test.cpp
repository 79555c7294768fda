// The download commands through pelmo-host, over its line protocol.
#include <algorithm>
#include <sstream>

#include "download_processes.hpp"
#include "download_support.hpp"
#include "utils/json_read.hpp"
#include "utils/json_writer.hpp"

namespace pelmo::testing {
namespace {

TEST(DownloadHost, FolderOpenerStaysOffTheProtocolChannel) {
    TempDir data;
    const auto opened = data.path() / "opened.txt";
    const std::string path = std::string(PELMO_FIXTURES_DIR) + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    Host host(data.path(), data.path() / "resources", {{"PATH", path}, {"PELMO_OPENED_LOG", opened.string()}});

    // The path asked for and the one argument the opener gets: never an option.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/music/album/song.mp3", "/music/album"},
        {"song.mp3", ""},
        {"-x/y.mp4", "./-x"},
        {"--help/x", "./--help"},
        {"-/a b/c.mp4", "./-/a b"},
    };
    std::vector<std::string> expected{(data.path() / "logs").string()};
    for (const auto& [file, folder] : cases) {
        EXPECT_EQ(host.call("open_file_location", json::Value{{"path", file}}.dump())["value"], nullptr) << file;
        expected.push_back(folder);
    }
    EXPECT_EQ(host.call("open_logs_folder")["value"], nullptr);
    EXPECT_TRUE(fs::is_directory(data.path() / "logs"));
    // The openers run side by side: their lines may come in any order.
    auto lines_opened = [&] {
        std::vector<std::string> lines;
        std::istringstream text(read_file(opened));
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    EXPECT_TRUE(pelmo::testing::eventually([&] { return lines_opened().size() >= expected.size(); })) << read_file(opened);
    // The openers' chatter went to standard error: every line read by call() was protocol.
    EXPECT_EQ(host.call("get_queue")["value"], json::Value::array());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines_opened(), expected);
}

TEST(DownloadHost, QueueCommandsAnswerAndAnnounce) {
    TempDir data;
    write_settings(data.path(), data.path() / "out");
    Host host(data.path(), data.path() / "resources");
    const std::string video = R"({"id":"a","title":"T","thumbnail":"","duration":null,"channel":"C","webpage_url":"https://x/a"})";
    auto added = host.call("add_to_queue", R"({"video":)" + video + R"(,"format":"mp4","quality":"best"})");
    ASSERT_TRUE(added["ok"]) << added.dump();
    EXPECT_EQ(added["value"]["status"], "waiting");
    auto again = host.call("add_to_queue", R"({"video":)" + video + R"(,"format":"mp3","quality":"best"})");
    EXPECT_EQ(again["error"], "Link này đã có trong vùng chờ hoặc đã tải trong phiên này.");
    EXPECT_EQ(host.call("remove_from_queue", R"({"id":"none"})")["value"], nullptr);
    int updates = 0;
    for (const auto& e : host.events()) updates += e["event"] == "queue-updated" && e["payload"].is_null();
    EXPECT_EQ(updates, 2);
    EXPECT_EQ(host.call("cancel_download")["value"], nullptr);
}

TEST(DownloadHost, ProbeOutputThatIsNoJsonIsAnsweredInUtf8) {
    TempDir data;
    const fs::path tools = data.path() / "tools";
    fs::create_directories(tools);
    write_file(tools / "ffmpeg", "#!/bin/sh\necho 'ffmpeg version 5.1'\n");
    ::chmod((tools / "ffmpeg").c_str(), 0755);
    write_fake_ytdlp(tools, R"([ "$1" = --version ] && { echo 2025.01.15; exit 0; }; cat "$(dirname "$0")/out.txt")");
    Host host(data.path(), data.path() / "resources");
    ASSERT_EQ(host.call("get_tool_status")["value"]["yt_dlp_ready"], true);
    // The reader quotes the byte it stopped at; numbers beyond a double's range are parse failures too.
    for (const std::string& out : std::vector<std::string>{"\xC3\xA9t\xC3\xA9\n", R"({"id":"x","title":"t","duration":1e999})",
                                                           R"({"id":"x","duration":)" + std::string(400, '9') + "}"}) {
        SCOPED_TRACE(out);
        write_file(tools / "out.txt", out);
        auto answer = host.call("analyze_video", R"({"url":"https://x/a"})");
        ASSERT_TRUE(answer.is_object()) << "no answer";
        EXPECT_EQ(answer["ok"], false);
        EXPECT_EQ(answer.value("error", "").rfind("Cannot parse yt-dlp output: ", 0), 0u) << answer.dump();
    }
    EXPECT_EQ(host.call("get_queue")["value"], json::Value::array());
}

// Needs the tool bootstrap to provide yt-dlp and ffmpeg from the resource folder.
TEST(DownloadHost, RealDownloadAndCancel) {
    if (!fs::exists("/usr/bin/yt-dlp") || !fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "real tools missing";
    TempDir data;
    const auto out = data.path() / "out";
    write_settings(data.path(), out);
    for (const char* tool : {"yt-dlp", "ffmpeg"}) {
        fs::create_directories(data.path() / "resources" / "bin");
        fs::copy_file(fs::path("/usr/bin") / tool, data.path() / "resources" / "bin" / tool);
    }
    Host host(data.path(), data.path() / "resources");
    auto status = host.call("get_tool_status")["value"];
    if (!status.is_object() || status["yt_dlp_ready"] != true || status["ffmpeg_ready"] != true)
        GTEST_SKIP() << "the tool bootstrap did not provide the tools: " << status.dump();

    MediaServer server;
    ASSERT_TRUE(server.ready());
    auto probed = host.call("analyze_video", json::Value{{"url", server.url("dash/clip.mpd")}}.dump());
    ASSERT_TRUE(probed["ok"]) << probed.dump();
    auto added = host.call("add_to_queue", json::Value{{"video", probed["value"]}, {"format", "mp4"}, {"quality", "best"}}.dump());
    ASSERT_TRUE(added["ok"]) << added.dump();
    const std::string id = added["value"]["id"];
    EXPECT_EQ(host.call("start_queue")["value"], nullptr);
    auto item_done = [&](const json::Value&) {
        auto queue = host.call("get_queue")["value"];
        return queue.is_array() && !queue.empty() && queue[0]["status"] != "downloading" && queue[0]["status"] != "waiting";
    };
    ASSERT_TRUE(host.wait_event([&](const json::Value& e) { return e["event"] == "queue-updated" && item_done(e); },
                                std::chrono::seconds(180)));
    auto queue = host.call("get_queue")["value"];
    EXPECT_EQ(queue[0]["status"], "done") << queue.dump();
    EXPECT_TRUE(fs::is_regular_file(queue[0]["output_path"].get<std::string>()));
    bool progress = false;
    for (const auto& e : host.events())
        progress = progress || (e["event"] == "download-progress" && e["payload"]["task_id"] == id &&
                                e["payload"]["percent"].is_number() && e["payload"]["speed"].is_string());
    EXPECT_TRUE(progress);

    // A throttled download stopped in the middle.
    auto slow = host.call("add_to_queue", json::Value{{"video", {{"id", "long"}, {"title", "long"}, {"thumbnail", ""},
                                                                  {"duration", nullptr}, {"channel", ""},
                                                                  {"webpage_url", server.url("slow/long.m4a")}}},
                                                      {"format", "m4a"}, {"quality", "best"}}.dump());
    ASSERT_TRUE(slow["ok"]) << slow.dump();
    const std::string slow_id = slow["value"]["id"];
    EXPECT_EQ(host.call("start_queue")["value"], nullptr);
    ASSERT_TRUE(host.wait_event([&](const json::Value& e) {
        return e["event"] == "download-progress" && e["payload"]["task_id"] == slow_id && e["payload"]["percent"].is_number();
    }, std::chrono::seconds(60)));
    EXPECT_EQ(host.call("cancel_download")["value"], nullptr);
    ASSERT_TRUE(host.wait_event([&](const json::Value& e) {
        if (e["event"] != "queue-updated") return false;
        auto q = host.call("get_queue")["value"];
        return q.size() == 2 && q[1]["status"] == "canceled";
    }, std::chrono::seconds(30)));
}

}  // namespace
}  // namespace pelmo::testing
