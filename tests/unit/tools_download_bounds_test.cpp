// Downloads are bounded: a body that passes the limit once decoded is refused as it arrives, in
// bounded memory, a trickle is given up and a JSON answer is held to a few MiB. The bound itself in-process, then pelmo-host
// against the loopback fixture.
#include <gtest/gtest.h>

#include <chrono>

#include "services/updater.hpp"
#include "tools_support.hpp"
#include "utils/http.hpp"

namespace {

using namespace tools_test;
namespace http = pelmo::http;
using Clock = std::chrono::steady_clock;

TEST(BodyLimit, CountsTheDecodedBytesWhetherKeptOrStreamed) {
    TempDir tmp;
    HttpServer server(tmp.path());
    constexpr std::uint64_t limit = 65536;
    struct Case {
        const char* name;
        json route;
        bool refused;
    };
    const Case cases[] = {
        {"exactly the limit", {{"body", std::string(limit, 'x')}}, false},
        {"a byte past it", {{"body", std::string(limit + 1, 'x')}}, true},
        {"gzip that inflates to the limit", {{"gzip_zeros", limit}}, false},
        {"gzip that inflates a byte past it", {{"gzip_zeros", limit + 1}}, true},
        {"no end", {{"endless", true}}, true},
    };
    for (const bool streamed : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (streamed ? ", streamed" : ", kept"));
            server.set_routes({{"/body", c.route}});
            std::uint64_t passed = 0;
            http::Stage stage = http::Stage::send;
            http::Options options;
            options.max_body = limit;
            options.failed_at = &stage;
            if (streamed) options.sink = [&passed](std::string_view chunk) {
                passed += chunk.size();
                return pelmo::ok_status();
            };
            auto response = http::get(server.base() + "/body", {}, options);
            if (c.refused) {
                ASSERT_FALSE(response.ok());
                EXPECT_EQ(response.error(), "the response body is over the limit of 65536 bytes");
                EXPECT_EQ(stage, http::Stage::body);
                EXPECT_LE(passed, limit);
            } else {
                ASSERT_TRUE(response.ok()) << response.error();
                EXPECT_EQ(streamed ? passed : response->body.size(), limit);
                EXPECT_EQ(response->body.empty(), streamed);
            }
        }
    }
}

class BoundedToolDownloads : public ::testing::Test {
protected:
    TempDir tmp;
    HttpServer server{tmp.path()};
    fs::path tools = tmp / "data/tools";
    fs::path scratch = tmp / "scratch";  // the host's temporary folder

    void SetUp() override {
        fs::create_directories(tmp / "res");
        fs::create_directories(scratch);
        write_tool(tools / "yt-dlp", "2025.01.15");
        write_tool(tools / "ffmpeg", "ffmpeg version 5.1");
    }

    std::unique_ptr<HostSession> start() {
        auto host = std::make_unique<HostSession>(
            std::vector<std::string>{"--data-dir", (tmp / "data").string(), "--resource-dir", (tmp / "res").string(),
                                     "--github-api", server.base(), "--ffmpeg-archive",
                                     server.base() + "/ffmpeg/getrelease/zip"},
            pelmo::testing::Child::Env{{"TMPDIR", scratch.string()}});
        host->call("get_tool_status");
        return host;
    }

    // The yt-dlp asset of the latest release and the ffmpeg archive both answer `route`.
    void serve(const json& route) {
        server.set_routes({{pelmo::services::updater::kReleasePath,
                            {{"body", release_json("2025.09.09", {{"yt-dlp", "{base}/dl/yt-dlp"}}).dump()}}},
                           {"/dl/yt-dlp", route},
                           {"/ffmpeg/getrelease/zip", route}});
    }
};

struct Tool {
    const char* name;
    std::string body_failure;  // the install's text for a body that cannot be read
};

const Tool kTools[] = {{"yt-dlp", "Lỗi đọc response: "}, {"ffmpeg", "Cannot read download response: "}};

// Installs both tools at once: each fails with its error (in the order of kTools) within `limit`,
// and the tools stay as they were.
void expect_installs_fail(HostSession& host, const fs::path& tools, const std::vector<std::string>& errors,
                          std::chrono::seconds limit) {
    const auto before = contents_of(tools);
    const auto until = Clock::now() + limit;
    std::vector<int> ids;
    for (const auto& tool : kTools) ids.push_back(host.send("install_tool", {{"tool", tool.name}}));
    for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(kTools[i].name);
        const auto answer = host.wait_raw_until(ids[i], until);
        ASSERT_TRUE(answer) << "no answer within " << limit.count() << " s";
        const json parsed = json::parse(*answer);
        EXPECT_EQ(parsed["ok"], false);
        EXPECT_EQ(parsed.value("error", ""), errors[i]);
    }
    EXPECT_EQ(contents_of(tools), before);
}

TEST_F(BoundedToolDownloads, BodiesPastOneGibibyteAreRefusedInBoundedMemory) {
    const long kPeakLimitKib = 1536 * 1024;
    const json bodies[] = {{{"endless", true}}, {{"gzip_zeros", std::uint64_t{3} << 30}}};
    for (const auto& tool : kTools) {
        for (const auto& body : bodies) {
            SCOPED_TRACE(std::string(tool.name) + " " + body.dump());
            serve(body);
            auto host = start();
            const auto before = contents_of(tools);
            const int id = host->send("install_tool", {{"tool", tool.name}});
            const auto [answer, peak] = host->wait_watching_peak(id, std::chrono::seconds(180), kPeakLimitKib);
            EXPECT_GT(peak, 0);
            EXPECT_LT(peak, kPeakLimitKib) << "peak resident memory of pelmo-host in KiB";
            ASSERT_TRUE(answer) << "no answer within 180 s or before the peak passed the limit";
            const json parsed = json::parse(*answer);
            EXPECT_EQ(parsed["ok"], false);
            EXPECT_EQ(parsed["error"], tool.body_failure + "the response body is over the limit of 1073741824 bytes");
            EXPECT_EQ(contents_of(tools), before);
            EXPECT_TRUE(fs::is_empty(scratch));
        }
    }
}

// A trickle gives up within a couple of minutes, whether it comes steadily or in bursts: 8 KiB every
// 50 s on an announced 100 MiB would take a week, and each burst looks fast over the last seconds.
// Both run at once, so the test lasts about one minute of the rule.
TEST_F(BoundedToolDownloads, ATrickleFailsWithTheRequestsTextBurstsOrNot) {
    const json steady = {{"rate", 2}, {"body", std::string(100000, 'x')}};
    const json bursts = {{"burst", {{"length", 100 << 20}, {"bytes", 8192}, {"every", 50}}}};
    server.set_routes({{pelmo::services::updater::kReleasePath,
                        {{"body", release_json("2025.09.09", {{"yt-dlp", "{base}/dl/yt-dlp"}}).dump()}}},
                       {"/dl/yt-dlp", bursts},
                       {"/ffmpeg/getrelease/zip", steady}});
    expect_installs_fail(*start(), tools, {kTools[0].body_failure + kStallFailure, kTools[1].body_failure + kStallFailure},
                         std::chrono::seconds(180));
}

// Empty compressed blocks come fast on the wire and decode to nothing: the stall rule counts what
// they decode to, so the release answer and the archive fail like a trickle. Both run at once.
TEST_F(BoundedToolDownloads, AnAnswerThatDecodesToNothingStalls) {
    const json empty = {{"gzip_empty", true}};
    server.set_routes({{pelmo::services::updater::kReleasePath, empty}, {"/ffmpeg/getrelease/zip", empty}});
    expect_installs_fail(*start(), tools,
                         {"Không thể parse GitHub response: " + kStallFailure, kTools[1].body_failure + kStallFailure},
                         std::chrono::seconds(120));
    EXPECT_TRUE(fs::is_empty(scratch));
}

// A release answer is JSON: held to 8 MiB once decoded, and read in time linear in its size. An
// answer padded with many small objects still installs.
TEST_F(BoundedToolDownloads, ReleaseAnswersAreBoundedAndReadPromptly) {
    const long kPeakLimitKib = 256 * 1024 * pelmo::testing::kSanitizedMemoryFactor;
    const std::string over = "Không thể parse GitHub response: the response body is over the limit of 8388608 bytes";
    const fs::path array_file = tmp / "array.json";
    {
        std::string array = "[";
        for (std::size_t i = 0; i < (std::size_t{64} << 20) / 2; ++i) array += "0,";
        array += "0]";
        write_file(array_file, array);
    }
    json padded = release_json("2025.09.09", {{"yt-dlp", "{base}/dl/yt-dlp"}});
    padded["pad"] = json::array();
    for (std::size_t i = 0; i < (std::size_t{2} << 20) / 3; ++i) padded["pad"].push_back(json::object());
    struct Case {
        const char* name;
        json release;
        std::string error;  // empty: installs
    };
    const Case cases[] = {
        {"64 MiB array", {{"body_file", array_file.string()}}, over},
        {"gzip that inflates to a 1 GiB array", {{"gzip_array", std::uint64_t{1} << 30}}, over},
        {"a release padded with 2 MiB of objects", {{"body", padded.dump()}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.set_routes({{pelmo::services::updater::kReleasePath, c.release},
                           {"/dl/yt-dlp", {{"body", "#!/bin/sh\nprintf '%s\\n' 2025.09.09\n"}}}});
        auto host = start();
        const int id = host->send("install_tool", {{"tool", "yt-dlp"}});
        // Linear reading takes well under a second; the callback parser took minutes on the padding.
        const auto [answer, peak] = host->wait_watching_peak(id, std::chrono::seconds(60), kPeakLimitKib);
        EXPECT_GT(peak, 0);
        EXPECT_LT(peak, kPeakLimitKib) << "peak resident memory of pelmo-host in KiB";
        ASSERT_TRUE(answer) << "no answer within 60 s or before the peak passed the limit";
        const json parsed = json::parse(*answer);
        if (c.error.empty()) {
            EXPECT_EQ(parsed["ok"], true) << answer->substr(0, 300);
            EXPECT_EQ(parsed["value"]["yt_dlp_version"], "2025.09.09");
        } else {
            EXPECT_EQ(parsed["ok"], false);
            EXPECT_EQ(parsed["error"], c.error);
        }
    }
}

// A head line without end is no body: the failure says where it stopped, after the request's
// text for a missing answer.
TEST(HeaderStage, FailuresSayTheHeadersCouldNotBeRead) {
    TempDir tmp;
    HttpServer server(tmp.path());
    server.set_routes({{"/x", {{"endless_header", true}}}});
    http::Stage stage = http::Stage::send;
    http::Options options;
    options.failed_at = &stage;
    auto response = http::get(server.base() + "/x", {}, options);
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(stage, http::Stage::head);
    auto fetched = http::fetch_body(server.base() + "/x", {}, {"send: ", "body: ", "status: "}, http::kMaxJsonBody);
    ASSERT_FALSE(fetched.ok());
    EXPECT_EQ(fetched.error().rfind("send: cannot read the response headers: ", 0), 0u) << fetched.error();
}

}  // namespace
