// Tool downloads that start over https never end on plain http: pelmo-host against a loopback HTTPS
// server with a test CA, and a plain HTTP server that serves what an attacker on the path would.
#include <gtest/gtest.h>

#include "services/updater.hpp"
#include "tools_support.hpp"
#include "update_support.hpp"

namespace {

using namespace tools_test;
using pelmo::services::updater::kReleasePath;

// Starts pelmo-host with its release API and ffmpeg archive addresses on a loopback HTTPS server,
// then checks what it does when an answer points to a second, plain HTTP server. The host is given
// the test CA, so it accepts the secure server's certificate. Each test scripts the secure routes,
// sends commands and compares the answers with the files under `tools`. The plain server has a
// runnable program at the asset and archive targets, so a downgrade that was followed would leave
// a request, a marker file or a changed tool behind.
class ToolDownloadsOverHttps : public ::testing::Test {
protected:
    // Stays first: the CA, both servers and the paths are initialised from it in declaration order
    // and destroyed before it.
    TempDir tmp;
    pelmo::test::TestCa ca = pelmo::test::make_test_ca(tmp.path());
    HttpServer secure{tmp / "https", Tls{ca.server_cert, ca.server_key}};
    HttpServer plain{tmp / "http"};
    fs::path tools = tmp / "data/tools";
    fs::path ran = tmp / "ran";  // made by any downloaded program that runs

    void SetUp() override {
        fs::create_directories(tmp / "res");
        write_tool(tools / "yt-dlp", "2025.01.15");
        write_tool(tools / "ffmpeg", "ffmpeg version 5.1");
        // The marker is touched before the version is printed, so even a run that only asks for
        // the version leaves `ran` behind.
        const std::string program = "#!/bin/sh\ntouch '" + ran.string() + "'\necho 2025.09.09\n";
        make_zip(tmp / "ff.zip", json::array({{{"name", "ffmpeg"}, {"data", program}, {"method", "deflate"}}}));
        const json served = {{"/dl/yt-dlp", {{"body", program}}}, {"/ff.zip", {{"body_file", (tmp / "ff.zip").string()}}}};
        plain.set_routes(served);
    }

    std::unique_ptr<HostSession> start() {
        auto host = pelmo::test::start_host({"--data-dir", (tmp / "data").string(), "--resource-dir", (tmp / "res").string(),
                                             "--github-api", secure.base(), "--ffmpeg-archive",
                                             secure.base() + "/ffmpeg/getrelease/zip"},
                                            ca.ca_cert);
        // Waits for start-up to end, so that a later snapshot of the tools folder is not taken
        // while the host still fills it.
        host->call("get_tool_status");
        return host;
    }

    json release_naming(const std::string& asset) const {
        return {{"body", release_json("2025.09.09", {{"yt-dlp", asset}}).dump()}};
    }
};

TEST_F(ToolDownloadsOverHttps, PlainHttpIsRefusedBeforeAnythingIsFetched) {
    auto host = start();
    const auto before = contents_of(tools);
    const std::string refused = "Không thể tải yt-dlp: plain http refused for an https release: " + plain.base() + "/dl/yt-dlp";
    struct Case {
        const char* name;
        const char* command;
        json args;
        json routes;  // of the https server
        std::string error;
    };
    // A redirect refused, with the address asked for and the target.
    const auto redirect = [&](const std::string& prefix, const std::string& path, const std::string& target) {
        // The two paths can differ: the ffmpeg case asks for /ffmpeg/getrelease/zip and is sent to
        // /ff.zip, and the error has to name both in full.
        return prefix + "error sending request for url (" + secure.base() + path +
               "): refused to follow a redirect from https to " + plain.base() + target;
    };
    // The first two cases put the http address in the release itself, so it is refused with no
    // redirect involved. The other three start on https and are sent away by the asset, the
    // archive or the release answer.
    const Case cases[] = {
        {"release names an http asset (install)", "install_tool", {{"tool", "yt-dlp"}},
         {{kReleasePath, release_naming(plain.base() + "/dl/yt-dlp")}}, refused},
        {"release names an http asset (update)", "update_ytdlp", json::object(),
         {{kReleasePath, release_naming(plain.base() + "/dl/yt-dlp")}}, refused},
        {"asset answers 301 to http", "update_ytdlp", json::object(),
         {{kReleasePath, release_naming("{base}/dl/yt-dlp")},
          {"/dl/yt-dlp", {{"status", 301}, {"location", plain.base() + "/dl/yt-dlp"}}}},
         redirect("Không thể tải yt-dlp: ", "/dl/yt-dlp", "/dl/yt-dlp")},
        {"ffmpeg archive answers 302 to http", "install_tool", {{"tool", "ffmpeg"}},
         {{"/ffmpeg/getrelease/zip", {{"status", 302}, {"location", plain.base() + "/ff.zip"}}}},
         redirect("Download failed: ", "/ffmpeg/getrelease/zip", "/ff.zip")},
        {"release answer moved to http", "update_ytdlp", json::object(),
         {{kReleasePath, {{"status", 301}, {"location", plain.base() + kReleasePath}}}},
         redirect("Không thể gọi GitHub API: ", kReleasePath, kReleasePath)},
    };
    for (const auto& c : cases) {
        secure.set_routes(c.routes);
        const json answer = host->call(c.command, c.args);
        ASSERT_EQ(answer["ok"], false) << c.name << ": " << answer.dump();
        EXPECT_EQ(answer["error"], c.error) << c.name;
        // The error text alone would not show that the host stayed away from the target; the empty
        // request list does.
        EXPECT_TRUE(plain.requests().empty()) << c.name;
        EXPECT_FALSE(fs::exists(ran)) << c.name;
        EXPECT_EQ(contents_of(tools), before) << c.name;
    }
}

// The counterpart of the refusals: the same 301 and 302 answers work when the target stays on
// https, so it is the change of scheme that is refused and not the redirect.
TEST_F(ToolDownloadsOverHttps, RedirectsWithinHttpsAreFollowed) {
    auto host = start();
    const std::string program = "#!/bin/sh\necho 2025.09.09\n";
    make_zip(tmp / "ff-secure.zip", json::array({{{"name", "bin/ffmpeg"}, {"data", "#!/bin/sh\necho 'ffmpeg version 7.1'\n"}}}));
    secure.set_routes({{kReleasePath, release_naming("{base}/dl/yt-dlp")},
                       {"/dl/yt-dlp", {{"status", 301}, {"location", "{base}/real/yt-dlp"}}},
                       {"/real/yt-dlp", {{"body", program}}},
                       {"/ffmpeg/getrelease/zip", {{"status", 302}, {"location", "{base}/ff-secure.zip"}}},
                       {"/ff-secure.zip", {{"body_file", (tmp / "ff-secure.zip").string()}}}});
    EXPECT_EQ(host->call("update_ytdlp")["value"], "2025.09.09");
    EXPECT_EQ(read_file(tools / "yt-dlp"), program);
    const json installed = host->call("install_tool", {{"tool", "ffmpeg"}});
    // Start-up saw version 5.1, so 7.1 can only come from the program unpacked out of bin/ in the
    // redirected archive.
    EXPECT_EQ(installed["value"]["ffmpeg_version"], "ffmpeg version 7.1") << installed.dump();
}

}  // namespace
