// The download commands through pelmo-host, over its line protocol.
#include <algorithm>
#include <sstream>

#include "download_processes.hpp"
#include "download_support.hpp"
#include "utils/json_read.hpp"
#include "utils/json_writer.hpp"

namespace pelmo::testing {
namespace {

// Runs the download commands against a real pelmo-host process and checks what comes back. A test
// first fills a temporary data folder with what it needs, such as settings and tools, because the
// host is started on that folder; it then sends commands with call() and reads the JSON answers,
// the events gathered in between and the files left behind. Tests that use tools ask for the tool
// status before any probe or download, so that a missing tool is not mistaken for a failed one.
// download_one() carries the shared path from adding a link to its ended item.
TEST(DownloadHost, FolderOpenerStaysOffTheProtocolChannel) {
    TempDir data;
    const auto opened = data.path() / "opened.txt";
    // The fixtures folder comes first, so a program kept there is found before one of the same
    // name on the machine's own PATH.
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
    // The logs folder is listed up front because open_logs_folder adds one opening to those of the
    // five cases, six lines in all. For song.mp3, which has no parent folder, the expected line is
    // empty; -x/y.mp4 gives ./-x, since a bare -x would read as an option.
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
        // getline also yields empty lines, which the case with the empty folder needs in order to
        // be counted.
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    // A command can be answered before its opener has written anything, so the file is polled.
    // With >= a surplus line ends the wait too, and the exact comparison below then reports it.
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
    // Same link, other format: the link alone makes it a duplicate, so asking for mp3 after mp4 is
    // refused as well.
    auto again = host.call("add_to_queue", R"({"video":)" + video + R"(,"format":"mp3","quality":"best"})");
    EXPECT_EQ(again["error"], "Link này đã có trong vùng chờ hoặc đã tải trong phiên này.");
    EXPECT_EQ(host.call("remove_from_queue", R"({"id":"none"})")["value"], nullptr);
    // Adds up the null-payload announcements after three commands, one of which was refused: two
    // are expected. The count is taken before cancel_download, so nothing that command announces
    // can change it.
    int updates = 0;
    for (const auto& e : host.events()) updates += e["event"] == "queue-updated" && e["payload"].is_null();
    EXPECT_EQ(updates, 2);
    EXPECT_EQ(host.call("cancel_download")["value"], nullptr);
}

// Queues `url` as mp4 and starts the queue: the item once it has ended, null when it does not in time.
json::Value download_one(Host& host, const std::string& url) {
    const json::Value video = {{"id", url}, {"title", "t"}, {"thumbnail", ""}, {"duration", nullptr}, {"channel", ""},
                               {"webpage_url", url}};
    const auto added = host.call("add_to_queue", json::Value{{"video", video}, {"format", "mp4"}, {"quality", "best"}}.dump());
    // EXPECT and not ASSERT, because GoogleTest's fatal assertions can only return from a void
    // function and this one returns the item.
    EXPECT_EQ(added["ok"], true) << added.dump();
    const auto started = host.call("start_queue");
    EXPECT_EQ(started["ok"], true) << started.dump();
    json::Value ended;
    // Looks the item up by its id, since a host used for several downloads keeps the earlier ones
    // in its queue. The result of the wait is not needed: on a timeout the value stays null, and
    // the callers check for an object.
    eventually([&] {
        const auto queue = host.call("get_queue");
        for (const auto& item : queue["value"])
            if (item["id"] == added["value"]["id"] && item["status"] != "waiting" && item["status"] != "downloading") ended = item;
        return !ended.is_null();
    }, std::chrono::seconds(120));
    return ended;
}

// Three outputs fail to parse for different reasons: text that is no JSON and starts with a
// two-byte character, an exponent of 999, and a number of 400 digits, where a double ends near
// 1.8e308.
TEST(DownloadHost, ProbeOutputThatIsNoJsonIsAnsweredInUtf8) {
    TempDir data;
    // The fake tool prints the file lying beside it, so each round changes the output by rewriting
    // out.txt while the same host keeps running.
    const fs::path tools = fake_tools(data.path(), R"(cat "$(dirname "$0")/out.txt")");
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
        // Only the beginning is compared, because the parser's own words follow it and differ from
        // case to case.
        EXPECT_EQ(answer.value("error", "").rfind("Cannot parse yt-dlp output: ", 0), 0u) << answer.dump();
    }
    // After three failed probes the host still answers, and none of them has put anything in the
    // queue.
    EXPECT_EQ(host.call("get_queue")["value"], json::Value::array());
}

// A line without a line feed is read through, not held: the host's peak memory stays far below
// the line's 200 MiB on either stream.
TEST(DownloadHost, AnEndlessLineIsDrainedInBoundedMemory) {
    TempDir data;
    TempDir downloads;
    const auto file = downloads.path() / "out" / "clip.mp4";
    fs::create_directories(file.parent_path());
    write_settings(data.path(), file.parent_path());
    // 209715200 bytes are 200 * 1024 * 1024; tr turns the zero bytes into x, so no line feed ever
    // ends the line.
    const std::string line = "head -c 209715200 /dev/zero | tr '\\0' x";
    // The long line goes to standard output first and then to standard error, so each stream has
    // to be drained while the other is quiet. The file is created last, and the item can only end
    // as done if both were read through.
    fake_tools(data.path(), "echo '[download] Destination: " + file.string() + "'\n" + line + "\n" + line + " >&2\n: > clip.mp4");
    Host host(data.path(), data.path() / "resources");
    ASSERT_EQ(host.call("get_tool_status")["value"]["yt_dlp_ready"], true);
    const auto item = download_one(host, "https://x/watch?v=a");
    // Read after the download has ended but while the host is still alive, so the peak covers both
    // long lines.
    const long peak = pelmo::testing::peak_resident_kib(host.pid());
    ASSERT_GT(peak, 0);
    EXPECT_LT(peak, 150 * 1024) << "peak resident memory of pelmo-host in KiB";
    ASSERT_TRUE(item.is_object()) << "the item did not end";
    EXPECT_EQ(item["status"], "done") << item.dump();
    // Each stream's log event carries the line's first 64 KiB.
    int cut = 0;
    // Both prefixes, "stdout: " and "stderr: ", are 8 bytes long, so the one size 8 + 65536 =
    // 65544 finds the cut line of either stream.
    for (const auto& e : host.events())
        cut += e["event"] == "download-log" && e["payload"].get<std::string>().size() == std::string("stderr: ").size() + 64 * 1024;
    EXPECT_EQ(cut, 2);
}

// With no download folder yt-dlp writes into its working folder, ours, and names the file relative
// to it, before the file is there.
TEST(DownloadHost, AnEmptyDownloadFolderIsTheWorkingFolder) {
    TempDir data;
    TempDir work;
    // The expected paths are compared as text, so links in the temporary path are resolved first.
    const fs::path here = fs::canonical(work.path());
    write_settings(data.path(), "");
    // Ten lines from 0% to 90% with 0.05 s between them keep the run going for about half a
    // second, during which the named file does not exist yet.
    const std::string progress = "i=0; while [ $i -lt 10 ]; do echo \"DLPROG| $((i * 10)).0%|1.00MiB/s|00:01\"; sleep 0.05; i=$((i+1)); done\n";
    // The link among the arguments selects the branch: k1 announces its file and renames a .part
    // file at the end, while k2 announces nothing and leaves only a file with [k2] in its name.
    fake_tools(data.path(), "case \"$*\" in\n"
                            "*v=k1*) echo '[download] Destination: clip.mp4'\n" + progress + "echo x > clip.mp4.part; mv clip.mp4.part clip.mp4;;\n"
                            "*v=k2*) " + progress + ": > 'late [k2].webm';;\n"
                            "esac");
    Host host(data.path(), data.path() / "resources", {}, work.path());
    ASSERT_EQ(host.call("get_tool_status")["value"]["yt_dlp_ready"], true);
    struct Case {
        std::string link;
        fs::path expected;
    };
    // Named by its destination line; found by the newest-file guess in the working folder.
    for (const Case& c : {Case{"https://x/watch?v=k1", here / "clip.mp4"}, Case{"https://x/watch?v=k2", here / "late [k2].webm"}}) {
        SCOPED_TRACE(c.link);
        const auto item = download_one(host, c.link);
        ASSERT_TRUE(item.is_object()) << "the item did not end";
        EXPECT_EQ(item["status"], "done") << item.dump();
        // In the second round clip.mp4 from the first is already in the folder, so the search has
        // to tell the new file from it.
        EXPECT_EQ(item["output_path"], c.expected.string());
    }
}

// Needs the tool bootstrap to provide yt-dlp and ffmpeg from the resource folder.
TEST(DownloadHost, RealDownloadAndCancel) {
    if (!fs::exists("/usr/bin/yt-dlp") || !fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "real tools missing";
    TempDir data;
    TempDir downloads;
    const auto out = downloads.path() / "out";
    write_settings(data.path(), out);
    // The copies must be in place before the host starts, as they are what its tool bootstrap has
    // to work with.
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
    // A queue-updated event has no payload to tell what changed, so the state is asked for each
    // time. Updates sent while the item is waiting or downloading are passed over.
    auto item_done = [&](const json::Value&) {
        auto queue = host.call("get_queue")["value"];
        return queue.is_array() && !queue.empty() && queue[0]["status"] != "downloading" && queue[0]["status"] != "waiting";
    };
    ASSERT_TRUE(host.wait_event([&](const json::Value& e) { return e["event"] == "queue-updated" && item_done(e); },
                                std::chrono::seconds(180)));
    auto queue = host.call("get_queue")["value"];
    EXPECT_EQ(queue[0]["status"], "done") << queue.dump();
    EXPECT_TRUE(fs::is_regular_file(queue[0]["output_path"].get<std::string>()));
    // One matching event is enough: other stages of the same task may report a null percent or
    // speed.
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
    // Waiting for a numeric percent makes sure that data is flowing, so the cancel meets a running
    // download and not one still starting.
    ASSERT_TRUE(host.wait_event([&](const json::Value& e) {
        return e["event"] == "download-progress" && e["payload"]["task_id"] == slow_id && e["payload"]["percent"].is_number();
    }, std::chrono::seconds(60)));
    EXPECT_EQ(host.call("cancel_download")["value"], nullptr);
    ASSERT_TRUE(host.wait_event([&](const json::Value& e) {
        if (e["event"] != "queue-updated") return false;
        auto q = host.call("get_queue")["value"];
        // The finished first download stays in the queue, so the canceled one is the second of
        // two.
        return q.size() == 2 && q[1]["status"] == "canceled";
    }, std::chrono::seconds(30)));
}

}  // namespace
}  // namespace pelmo::testing
