// install_tool, check_ytdlp_update and update_ytdlp through pelmo-host, against loopback servers.
#include <gtest/gtest.h>

#include "services/updater.hpp"
#include "tools_support.hpp"

namespace {

using namespace tools_test;

// Drives a pelmo-host process through its commands while one loopback server plays the release
// API, the yt-dlp asset and the ffmpeg archive. A test arranges the tools on disk, calls
// `start()`, which returns once the host has probed them, then sets routes and sends commands.
// Results are judged by the exact answer text, the files left in the tools folder and the requests
// the server saw. The host keeps the status it probed at start-up, so files changed after
// `start()` differ from what it reports, and several tests rely on that gap.
class HostTools : public ::testing::Test {
protected:
    TempDir tmp;
    HttpServer server{tmp.path()};
    fs::path tools = tmp / "data/tools";

    void SetUp() override {
        fs::create_directories(tmp / "res");
        write_tool(tools / "yt-dlp", "2025.01.15");
        write_tool(tools / "ffmpeg", "ffmpeg version 5.1");
    }

    // Answers once the host's start-up (with its bootstrap) is over.
    std::unique_ptr<HostSession> start() {
        // No routes are set yet. A path without a route answers 404, so each test has to serve
        // what it expects to be fetched.
        auto host = std::make_unique<HostSession>(std::vector<std::string>{
            "--data-dir", (tmp / "data").string(), "--resource-dir", (tmp / "res").string(), "--github-api",
            server.base(), "--ffmpeg-archive", server.base() + "/ffmpeg/getrelease/zip"});
        host->call("get_tool_status");
        return host;
    }

    void serve(const std::string& tag, const std::string& download_body, bool with_asset = true) {
        // The decoy comes first and its address has no route, so choosing the first asset or
        // matching only the start of the name would end in an error. Without `with_asset` the
        // decoy is all there is.
        json release = release_json(tag, {{"yt-dlp_macos", "{base}/wrong"}});
        if (with_asset) release["assets"].push_back({{"name", "yt-dlp"}, {"browser_download_url", "{base}/dl/yt-dlp"}});
        // The new routes replace the whole earlier table, so nothing served by a previous step
        // stays reachable.
        server.set_routes({{pelmo::services::updater::kReleasePath, {{"body", release.dump()}}},
                           {"/dl/yt-dlp", {{"body", download_body}}}});
    }

    static std::string error_of(const json& answer) {
        // EXPECT and not ASSERT, because ASSERT can only be used in a function returning void. A
        // missing error gives an empty string, which then fails the caller's comparison.
        EXPECT_EQ(answer["ok"], false) << answer.dump();
        return answer.value("error", "");
    }
};

TEST_F(HostTools, NotReadyRefusesWithoutAnyRequest) {
    // Removed before the host starts, and the resource folder holds no copy to restore it from, so
    // the host comes up without yt-dlp.
    fs::remove(tools / "yt-dlp");
    auto host = start();
    EXPECT_EQ(error_of(host->call("check_ytdlp_update")), "yt-dlp chưa sẵn sàng.");
    EXPECT_EQ(error_of(host->call("update_ytdlp")), "yt-dlp chưa sẵn sàng.");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HostTools, CheckComparesBytes) {
    auto host = start();
    serve("2025.01.15", "");
    // Compared as raw text, because parsing would hide a change in the order of the fields.
    const std::string same = host->call_raw("check_ytdlp_update");
    EXPECT_NE(same.find(R"("ok":true,"value":{"current":"2025.01.15","latest":"2025.01.15","update_available":false})"),
              std::string::npos)
        << same;
    // Any difference counts as an update, with no ordering of versions: 2025.01.14 is older than
    // the installed 2025.01.15 and v2025.01.15 only adds a prefix, yet both report true. White
    // space around a tag is trimmed from `latest`.
    for (const char* tag : {"2025.01.14", "v2025.01.15", " 2025.01.16\n"}) {
        serve(tag, "");
        const json answer = host->call("check_ytdlp_update");
        ASSERT_EQ(answer["ok"], true) << answer.dump();
        EXPECT_EQ(answer["value"]["latest"], std::string(tag) == " 2025.01.16\n" ? "2025.01.16" : tag);
        EXPECT_EQ(answer["value"]["update_available"], true);
    }
    // A check needs only the tag, but a release without `assets` is still refused as malformed.
    server.set_routes({{pelmo::services::updater::kReleasePath, {{"body", R"({"tag_name":"2025.01.15"})"}}}});
    EXPECT_EQ(error_of(host->call("check_ytdlp_update")), "Không thể parse GitHub response: missing field `assets`");
    server.set_routes({{pelmo::services::updater::kReleasePath, {{"status", 403}}}});
    EXPECT_EQ(error_of(host->call("check_ytdlp_update")), "GitHub API lỗi: 403 Forbidden");
}

TEST_F(HostTools, CheckWithABrokenInstalledToolSendsNoRequest) {
    auto host = start();
    // Broken after start-up, so the remembered status still says ready and the command gets as far
    // as running the tool. The file exists; error 2 is about its missing interpreter.
    write_file(tools / "yt-dlp", "#!/nonexistent/interpreter\n");
    EXPECT_EQ(error_of(host->call("check_ytdlp_update")), "yt-dlp launch error: No such file or directory (os error 2)");
    // The installed version is read before the release is asked for, so this failure costs no
    // request.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HostTools, UpdateFailuresLeaveTheToolInPlace) {
    auto host = start();
    const std::string before = read_file(tools / "yt-dlp");

    serve("2025.02.02", "", false);
    EXPECT_EQ(error_of(host->call("update_ytdlp")), "Không tìm thấy asset yt-dlp trong release.");
    EXPECT_FALSE(fs::exists(tools / "yt-dlp.tmp"));

    // This download starts but exits with 1 and prints nothing, which is why the expected error
    // ends right after the colon.
    serve("2025.02.02", "#!/bin/sh\nexit 1\n");
    EXPECT_EQ(error_of(host->call("update_ytdlp")), "File tải về không hợp lệ: ");
    EXPECT_FALSE(fs::exists(tools / "yt-dlp.tmp"));
    // Neither the download nor a backup may stay behind, and the old tool must be back or
    // untouched under its own name.
    EXPECT_FALSE(fs::exists(tools / "yt-dlp.bak"));
    EXPECT_EQ(read_file(tools / "yt-dlp"), before);

    // Commands without "#!" are not a program: never run by the shell, never installed.
    const fs::path marker = tmp / "ran-by-the-shell";
    // Some ways of starting a program hand a file without "#!" to /bin/sh when the kernel rejects
    // it. The marker would appear if that happened here, even if the error text still matched.
    serve("2025.02.02", "echo 2025.02.02; touch '" + marker.string() + "'\n");
    EXPECT_EQ(error_of(host->call("update_ytdlp")),
              "File tải về không hợp lệ: Không thể chạy file mới: Exec format error (os error 8)");
    EXPECT_FALSE(fs::exists(marker)) << "a shell ran the download";
    EXPECT_FALSE(fs::exists(tools / "yt-dlp.tmp"));
    EXPECT_EQ(read_file(tools / "yt-dlp"), before);

    // Only the release has a route now, so the asset is found but its download answers 404.
    server.set_routes({{pelmo::services::updater::kReleasePath,
                        {{"body", release_json("x", {{"yt-dlp", "{base}/dl/yt-dlp"}}).dump()}}}});
    EXPECT_EQ(error_of(host->call("update_ytdlp")), "Tải thất bại: 404 Not Found");
    EXPECT_FALSE(fs::exists(tools / "yt-dlp.tmp"));

    const json status = host->call("get_tool_status");
    EXPECT_EQ(status["value"]["yt_dlp_version"], "2025.01.15");
}

TEST_F(HostTools, UpdatePatchesTheStatusAndWritesToolsJson) {
    auto host = start();
    write_tool(tools / "ffmpeg", "ffmpeg version 6.0");  // only tools.json sees the fresh probe
    // The spaces around the printed version must not reach the answer or the status.
    serve("2025.02.02", "#!/bin/sh\necho ' 2025.02.02 '\n");

    const std::string answer = host->call_raw("update_ytdlp");
    EXPECT_NE(answer.find(R"("ok":true,"value":"2025.02.02")"), std::string::npos) << answer;
    EXPECT_FALSE(fs::exists(tools / "yt-dlp.tmp"));
    EXPECT_FALSE(fs::exists(tools / "yt-dlp.bak"));
    // The download arrives as plain bytes, so the host has to make it executable itself.
    EXPECT_EQ(mode_of(tools / "yt-dlp"), 0755u);

    const json status = host->call("get_tool_status")["value"];
    EXPECT_EQ(status["yt_dlp_version"], "2025.02.02");
    EXPECT_EQ(status["yt_dlp_ready"], true);
    EXPECT_TRUE(status["yt_dlp_error"].is_null());
    // An update changes only the yt-dlp fields of the remembered status, so ffmpeg keeps the
    // version probed at start-up.
    EXPECT_EQ(status["ffmpeg_version"], "ffmpeg version 5.1");
    const json file = json::parse(read_file(tools / "tools.json"));
    EXPECT_EQ(file["ffmpeg_version"], "ffmpeg version 6.0");
    EXPECT_EQ(file["yt_dlp_version"], "2025.02.02");

    const json check = host->call("check_ytdlp_update");
    EXPECT_EQ(check["value"]["update_available"], false) << check.dump();

    // The latest release again: downloaded and swapped in all the same.
    const std::size_t before = server.requests().size();
    EXPECT_EQ(host->call("update_ytdlp")["value"], "2025.02.02");
    // Two more requests: one for the release and one for the asset, so an equal version does not
    // cut the update short.
    EXPECT_EQ(server.requests().size(), before + 2);
}

TEST_F(HostTools, ConcurrentUpdatesTakeTurns) {
    auto host = start();
    serve("2025.02.02", "#!/bin/sh\necho 2025.02.02\n");
    std::vector<int> ids;
    // All five commands are sent before any answer is awaited. They share the names yt-dlp.tmp and
    // yt-dlp.bak, so overlapping runs could overwrite or remove each other's files.
    for (int i = 0; i < 4; ++i) ids.push_back(host->send("update_ytdlp"));
    ids.push_back(host->send("install_tool", {{"tool", "yt-dlp"}}));
    for (int id : ids) EXPECT_EQ(host->wait(id)["ok"], true) << host->wait_raw(id);
    EXPECT_EQ(read_file(tools / "yt-dlp"), "#!/bin/sh\necho 2025.02.02\n");
    EXPECT_FALSE(fs::exists(tools / "yt-dlp.tmp"));
    EXPECT_FALSE(fs::exists(tools / "yt-dlp.bak"));
}

TEST_F(HostTools, RefreshDoesNotWaitForAStalledDownload) {
    auto host = start();
    json release = release_json("2025.02.02", {{"yt-dlp", "{base}/dl/yt-dlp"}});
    server.set_routes({{pelmo::services::updater::kReleasePath, {{"body", release.dump()}}},
                       {"/dl/yt-dlp", {{"body", "x"}, {"stall", true}}},
                       {"/ffmpeg/getrelease/zip", {{"body", "x"}, {"stall", true}}}});
    // The ids of both commands are dropped, since their downloads stall and the test does not wait
    // for an answer.
    host->send("update_ytdlp");
    host->send("install_tool", {{"tool", "ffmpeg"}});
    // Three requests are the release, the yt-dlp asset and the ffmpeg archive. Refreshing sooner
    // could pass merely because no download was under way yet.
    ASSERT_TRUE(pelmo::testing::eventually([&] { return server.requests().size() >= 3; })) << "the downloads never started";
    const json refreshed = host->call("refresh_tool_status");
    EXPECT_EQ(refreshed["ok"], true) << refreshed.dump();
    EXPECT_EQ(refreshed["value"]["yt_dlp_version"], "2025.01.15");
}

TEST_F(HostTools, HungRequestsHoldNoOtherCommand) {
    auto host = start();
    server.set_routes({{"/ffmpeg/getrelease/zip", {{"body", "x"}, {"stall", true}}},
                       {pelmo::services::updater::kReleasePath, {{"status", 403}}}});
    const std::size_t hung = 6;
    for (std::size_t i = 0; i < hung; ++i) host->send("install_tool", {{"tool", "ffmpeg"}});
    // All of them are in flight at once, each held by a server that sends nothing after the head.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server.requests().size() < hung && std::chrono::steady_clock::now() < limit) g_usleep(20000);
    ASSERT_EQ(server.requests().size(), hung);
    // The wait has its own limit, so a blocked check gives an empty answer. The 403 then shows
    // that its request really reached the server.
    const auto answer = host->wait_raw(host->send("check_ytdlp_update"), std::chrono::seconds(30));
    ASSERT_TRUE(answer) << "check_ytdlp_update waited for the hung installs";
    EXPECT_EQ(error_of(json::parse(*answer)), "GitHub API lỗi: 403 Forbidden");
}

TEST_F(HostTools, InstallTool) {
    fs::remove(tools / "ffmpeg");
    auto host = start();
    EXPECT_EQ(host->call("get_tool_status")["value"]["ffmpeg_ready"], false);
    // Tool names are matched exactly: a trailing space or capitals are refused, and the error
    // repeats the name unchanged.
    for (const std::string name : {"yt-dlp ", "FFMPEG"})
        EXPECT_EQ(error_of(host->call("install_tool", {{"tool", name}})), "Unsupported tool: " + name);

    server.set_routes({{"/ffmpeg/getrelease/zip", {{"status", 404}}}});
    EXPECT_EQ(error_of(host->call("install_tool", {{"tool", "ffmpeg"}})), "Download failed with status: 404 Not Found");
    EXPECT_EQ(host->call("get_tool_status")["value"]["ffmpeg_ready"], false);

    // The program sits two folders deep in the archive and prints two lines, the first ending in
    // \r\n. The version must be that first line without the \r.
    make_zip(tmp / "ff.zip", json::array({{{"name", "ffmpeg-7/bin/ffmpeg"},
                                           {"data", "#!/bin/sh\nprintf 'ffmpeg version 7.1\\r\\nbuilt\\n'\n"},
                                           {"method", "deflate"}}}));
    server.set_routes({{"/ffmpeg/getrelease/zip", {{"body_file", (tmp / "ff.zip").string()}}}});
    const std::string installed = host->call_raw("install_tool", {{"tool", "ffmpeg"}});
    const json answer = json::parse(installed);
    ASSERT_EQ(answer["ok"], true) << installed;
    EXPECT_EQ(answer["value"]["ffmpeg_version"], "ffmpeg version 7.1");
    EXPECT_EQ(answer["value"]["yt_dlp_version"], "2025.01.15");
    EXPECT_EQ(mode_of(tools / "ffmpeg"), 0755u);
    // The install answers with the whole status, and a later query has to return the same one, so
    // the remembered status was updated too.
    EXPECT_EQ(host->call("get_tool_status")["value"], answer["value"]);
}

// The build places the machine's tools among the resources; a first start copies and probes them.
TEST_F(HostTools, RealToolsFromTheResourceFolder) {
    if (!fs::exists("/usr/bin/yt-dlp") || !fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "Debian yt-dlp/ffmpeg missing";
    // With no tools folder at all, start-up has to create it and fill it from resources/bin.
    fs::remove_all(tools);
    fs::create_directories(tmp / "res/resources/bin");
    fs::copy_file("/usr/bin/yt-dlp", tmp / "res/resources/bin/yt-dlp");
    fs::copy_file("/usr/bin/ffmpeg", tmp / "res/resources/bin/ffmpeg");
    auto host = start();
    const json status = host->call("get_tool_status")["value"];
    EXPECT_EQ(status["yt_dlp_ready"], true) << status.dump();
    EXPECT_EQ(status["ffmpeg_ready"], true) << status.dump();
    // The version depends on the machine, so only the start of the text is checked; `rfind` from
    // position 0 matches nowhere else.
    EXPECT_EQ(status["ffmpeg_version"].get<std::string>().rfind("ffmpeg version ", 0), 0u);
    EXPECT_EQ(mode_of(tools / "ffmpeg"), 0755u);
}

}  // namespace
