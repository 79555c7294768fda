// The tools' version checks: bounded in time and output, answered off the thread that serves the
// other calls, and consistent when two run at once.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <future>

#include "download_processes.hpp"
#include "services/tool_manager.hpp"
#include "tools_support.hpp"
#include "utils/child_process.hpp"

namespace {

using namespace tools_test;
using namespace std::chrono_literals;
using pelmo::testing::eventually;
using pelmo::testing::KillLeftovers;
using pelmo::testing::nothing_runs_in;
namespace tool_manager = pelmo::services::tool_manager;

// A tool whose check runs `body` in its own folder (so whatever it starts is found there), after
// noting in started-NAME that it ran.
void write_check(const fs::path& path, const std::string& body) {
    write_script(path, "cd \"$(dirname \"$0\")\"\necho $$ >> \"started-$(basename \"$0\")\"\n" + body);
}

// A check that never ends: it waits on a child, as a tool stuck on a lock or a network share does.
const std::string kHangs = "sleep 600 & wait";

struct BoundCase {
    const char* name;
    std::string body;
    bool shipped_works;  // a working shipped copy replaces the tool that failed its check
    std::string ytdlp_error;
    std::string ffmpeg_error;
    // Endless output must meet its cap before the time limit, also on a loaded sanitizer run.
    std::chrono::seconds limit = 1s;
};

const BoundCase kBoundCases[] = {
    {"never ends", kHangs, false, "yt-dlp --version gave no answer within 1 s", "ffmpeg -version gave no answer within 1 s"},
    {"endless standard error", "yes 'ERROR: unable to open the cache' >&2", false,
     "yt-dlp --version gave no answer within 1 s", "ffmpeg -version gave no answer within 1 s"},
    {"endless output", "yes 2025.01.15", false, "yt-dlp --version printed more than 1 MiB",
     "ffmpeg -version printed more than 1 MiB", 60s},
    {"a stuck tool is replaced by the shipped copy", kHangs, true, "", ""},
};

class CheckBounds : public ::testing::TestWithParam<BoundCase> {};

TEST_P(CheckBounds, EachCheckEndsAtItsBound) {
    const BoundCase& c = GetParam();
    ToolFolders folders;
    const fs::path& tools = folders.tools;
    for (const char* name : {"yt-dlp", "ffmpeg"}) {
        write_check(tools / name, c.body);
        if (c.shipped_works) write_tool(folders.res / "bin" / name, std::string("shipped ") + name);
        else write_check(folders.res / "bin" / name, c.body);
    }

    auto run = std::async(std::launch::async, [&folders, &c] { return tool_manager::bootstrap_tools(folders.app, {}, c.limit); });
    // Killed when the check failed, so that the run above ends and the test with it.
    const KillLeftovers leftovers(folders.tmp.path().string());
    ASSERT_EQ(run.wait_for(120s), std::future_status::ready) << "a version check outlived its bound";
    const auto status = run.get();
    ASSERT_TRUE(status) << status.error();
    if (c.shipped_works) {
        EXPECT_EQ(status->yt_dlp_version, "shipped yt-dlp");
        EXPECT_EQ(status->ffmpeg_version, "shipped ffmpeg");
    } else {
        EXPECT_FALSE(status->yt_dlp_ready);
        EXPECT_EQ(status->yt_dlp_error, c.ytdlp_error);
        EXPECT_FALSE(status->ffmpeg_ready);
        EXPECT_EQ(status->ffmpeg_error, c.ffmpeg_error);
    }
    EXPECT_EQ(read_file(tools / "tools.json"), status->serialize(pelmo::json::Style::pretty));
    EXPECT_TRUE(nothing_runs_in(folders.tmp.path(), 10s)) << "a check left something running";
}

INSTANTIATE_TEST_SUITE_P(Table, CheckBounds, ::testing::ValuesIn(kBoundCases),
                         [](const auto& info) { return case_name(info.param.name); });

// A check stopped by the end of the application is no failure of the tool: the working tool is not
// replaced by the shipped copy, neither the one under check nor the next one (whose check the end
// refuses to start).
TEST(CheckAtTheEnd, TheQuitReplacesNoTool) {
    // The end of the application cannot be undone: it runs in a process of its own, started afresh.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ToolFolders folders;
            write_check(folders.tools / "yt-dlp", kHangs);
            write_tool(folders.tools / "ffmpeg", "ffmpeg version 5.1");
            for (const char* name : {"yt-dlp", "ffmpeg"})
                write_tool(folders.res / "bin" / name, std::string("shipped ") + name);
            const std::string ytdlp = read_file(folders.tools / "yt-dlp");
            const std::string ffmpeg = read_file(folders.tools / "ffmpeg");
            auto run = std::async(std::launch::async, [&folders] { return tool_manager::bootstrap_tools(folders.app, {}, 60s); });
            if (!eventually([&] { return !read_file(folders.tools / "started-yt-dlp").empty(); })) std::_Exit(2);
            pelmo::process::stop_own_groups(10s);
            if (run.wait_for(30s) != std::future_status::ready) std::_Exit(3);
            (void)run.get();
            if (read_file(folders.tools / "yt-dlp") != ytdlp) std::_Exit(4);
            if (read_file(folders.tools / "ffmpeg") != ffmpeg) std::_Exit(5);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A check that cannot start for want of descriptors says nothing of the tool either: the working
// tool stays, and the status says why it could not be checked.
TEST(CheckAtTheLimit, ReplacesNoTool) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ToolFolders folders;
            for (const char* name : {"yt-dlp", "ffmpeg"}) {
                write_tool(folders.tools / name, std::string("working ") + name);
                write_tool(folders.res / "bin" / name, std::string("shipped ") + name);
            }
            const std::string ytdlp = read_file(folders.tools / "yt-dlp");
            // A few descriptors free, too few for a start.
            pelmo::testing::HeldDescriptors held(256, 4);
            auto status = tool_manager::bootstrap_tools(folders.app, {}, 30s);
            held.release(256);
            if (!status) std::_Exit(2);
            if (status->yt_dlp_ready || status->yt_dlp_error != "yt-dlp launch error: Too many open files (os error 24)")
                std::_Exit(3);
            if (read_file(folders.tools / "yt-dlp") != ytdlp) std::_Exit(4);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// pelmo-host over a data folder whose tools answer at once; the resource folder is empty.
class HostChecks : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path tools = tmp / "data/tools";
    KillLeftovers leftovers{tmp.path().string()};

    void SetUp() override {
        fs::create_directories(tmp / "res");
        write_tool(tools / "yt-dlp", "2025.01.15");
        write_tool(tools / "ffmpeg", "ffmpeg version 5.1");
    }

    std::unique_ptr<HostSession> start() {
        return std::make_unique<HostSession>(
            std::vector<std::string>{"--data-dir", (tmp / "data").string(), "--resource-dir", (tmp / "res").string()});
    }

    // Whether the check of `name` has started (within the wait's bound).
    bool check_started(const std::string& name) {
        return eventually([&] { return !read_file(tools / ("started-" + name)).empty(); });
    }

    struct Stuck {
        std::unique_ptr<HostSession> host;
        int refresh = 0;  // the request whose check never ends
    };
    // pelmo-host started with tools that answer, then asked to refresh once yt-dlp never answers;
    // returns once that check runs.
    Stuck stuck_refresh() {
        Stuck stuck{start()};
        EXPECT_EQ(stuck.host->call("get_tool_status")["value"]["yt_dlp_ready"], true);
        write_check(tools / "yt-dlp", kHangs);
        stuck.refresh = stuck.host->send("refresh_tool_status");
        EXPECT_TRUE(check_started("yt-dlp")) << "the check never started";
        return stuck;
    }

    static void expect_answered_now(HostSession& host, const std::string& cmd) {
        const auto answer = host.wait_raw(host.send(cmd), 2s);
        ASSERT_TRUE(answer) << cmd << " unanswered while a tool check runs";
        EXPECT_NE(answer->find(R"("ok":true)"), std::string::npos) << *answer;
    }
};

// A refresh whose yt-dlp never answers holds no other call, and the end of the input ends the host
// at once with everything the check started.
TEST_F(HostChecks, AStuckRefreshHoldsNothingAndGoesWithTheHost) {
    auto [host, refresh] = stuck_refresh();
    ASSERT_FALSE(HasFailure());
    for (const char* cmd : {"health_check", "get_tool_status", "get_queue", "get_settings"})
        expect_answered_now(*host, cmd);
    EXPECT_FALSE(host->wait_raw(refresh, 1ms)) << "the refresh answered before its check ended";

    const auto ended = host->end_input(10s);
    ASSERT_TRUE(ended) << "pelmo-host did not end at the end of its input";
    EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << *ended;
    EXPECT_TRUE(nothing_runs_in(tools, 10s)) << "the check outlived the host";
}

// The real limit: a refresh whose yt-dlp never answers is answered once the check's time is up
// (with no shipped copy to try, the not-found text says why), and the status it answers is kept.
TEST_F(HostChecks, AStuckRefreshIsAnsweredAtTheTimeLimit) {
    auto [host, refresh] = stuck_refresh();
    ASSERT_FALSE(HasFailure());
    expect_answered_now(*host, "health_check");

    const auto answer = host->wait_raw(refresh, tool_manager::kCheckTimeLimit + 90s);
    ASSERT_TRUE(answer) << "the refresh was not answered after the check's time limit";
    const json refreshed = json::parse(*answer);
    ASSERT_EQ(refreshed["ok"], true) << *answer;
    EXPECT_EQ(refreshed["value"]["yt_dlp_ready"], false);
    EXPECT_NE(refreshed["value"]["yt_dlp_error"].get<std::string>().find("Bundled 'yt-dlp' not found"), std::string::npos)
        << *answer;
    EXPECT_EQ(refreshed["value"]["ffmpeg_version"], "ffmpeg version 5.1");
    EXPECT_EQ(host->call("get_tool_status")["value"], refreshed["value"]);
    EXPECT_TRUE(nothing_runs_in(tools, 10s)) << "the stopped check left something running";
}

// A start whose tools never answer is bounded likewise: the host then answers, with the reason.
TEST_F(HostChecks, AStuckToolAtStartIsReportedOnceItsTimeIsUp) {
    write_check(tools / "yt-dlp", kHangs);
    write_check(tmp / "res/bin/yt-dlp", kHangs);  // the shipped copy too: the reason is the limit's
    auto host = start();
    const auto answer = host->wait_raw(host->send("get_tool_status"), 2 * tool_manager::kCheckTimeLimit + 90s);
    ASSERT_TRUE(answer) << "pelmo-host did not answer after its start-up checks' limits";
    const json status = json::parse(*answer)["value"];
    EXPECT_EQ(status["yt_dlp_ready"], false) << *answer;
    EXPECT_EQ(status["yt_dlp_error"], "yt-dlp --version gave no answer within 30 s");
    EXPECT_EQ(status["ffmpeg_ready"], true) << *answer;
    expect_answered_now(*host, "health_check");
    EXPECT_TRUE(nothing_runs_in(tools, 10s)) << "a stopped check left something running";
}

// Refreshes at once take turns over the tools folder: each answers one whole run (its yt-dlp and
// ffmpeg checked one after the other), and the status kept and tools.json are the last run's.
TEST_F(HostChecks, RefreshesAtOnceKeepOneConsistentStatus) {
    auto host = start();
    host->call("get_tool_status");
    // Every check takes the next number; a run's ffmpeg check follows its yt-dlp check.
    const std::string counted = R"(n=$(cat count 2>/dev/null || echo 0); n=$((n + 1)); echo $n > count
sleep 0.05
echo "$(basename "$0") $n")";
    write_check(tools / "yt-dlp", counted);
    write_check(tools / "ffmpeg", counted);

    std::vector<int> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(host->send("refresh_tool_status"));
    json last;
    int highest = 0;
    for (int id : ids) {
        const std::string raw = host->wait_raw(id);
        const json answer = json::parse(raw);
        ASSERT_EQ(answer["ok"], true) << raw;
        const std::string ytdlp = answer["value"]["yt_dlp_version"], ffmpeg = answer["value"]["ffmpeg_version"];
        ASSERT_TRUE(ytdlp.starts_with("yt-dlp ") && ffmpeg.starts_with("ffmpeg ")) << raw;
        const int n = std::stoi(ytdlp.substr(7));
        EXPECT_EQ(std::stoi(ffmpeg.substr(7)), n + 1) << "two runs interleaved: " << raw;
        if (n > highest) highest = n, last = answer["value"];
    }
    EXPECT_EQ(highest, 7) << "each refresh runs both checks once";
    EXPECT_EQ(host->call("get_tool_status")["value"], last);
    EXPECT_EQ(json::parse(read_file(tools / "tools.json")), last);
}

}  // namespace
