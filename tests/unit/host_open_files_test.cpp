// pelmo-host at the limit of open files, set soft and hard so that it cannot raise it: every request
// is answered, a start refused for want of descriptors fails alone with one text, and the host
// ends with status 0 at the end of its input.
#include <sys/wait.h>

#include "download_processes.hpp"
#include "download_support.hpp"
#include "support_host.hpp"

namespace pelmo::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// A probe answers after a moment, as yt-dlp does once the site has answered ("hang-*" only at the
// end of the host); a download says it has begun in download-started in its working folder (the
// only place it may write), prints
// its progress ten times a second for a second, or for a minute with "long" in its link, then
// finishes its file.
const std::string kFakeYtDlp = R"SH(if [ "$1" = --dump-json ]; then
  for url; do :; done
  name="${url##*/}"
  case "$name" in hang-*) sleep 600 & wait;; esac
  sleep 0.1
  printf '{"id":"%s","title":"T %s"}\n' "$name" "$name"
  exit 0
fi
)SH" + kPathsOfYtDlp + R"SH(
: > download-started
steps=10; case "$url" in *long*) steps=600;; esac
i=0
while [ $i -lt $steps ]; do
  echo "DLPROG| $((i * 100 / steps)).0%|1.00MiB/s|00:01"; sleep 0.1; i=$((i + 1))
done
finish clip.mp4)SH";

const std::string kShort = "yt-dlp launch error: Too many open files (os error 24)";

class OpenFilesLimit : public ::testing::TestWithParam<int> {
protected:
    OpenFilesLimit()
        : tools_(fake_tools(data_.path(), kFakeYtDlp)), leftovers_(data_.path().string()) {
        write_settings(data_.path(), data_.path() / "out");
    }

    std::unique_ptr<HostSession> start() {
        return std::make_unique<HostSession>(
            std::vector<std::string>{"--data-dir", data_.path().string(), "--resource-dir", (data_.path() / "res").string()},
            Child::Env{}, std::vector<std::string>{}, std::string{}, GetParam());
    }

    static int probe(HostSession& host, const std::string& name) {
        return host.send("analyze_video", {{"url", "https://x/" + name}});
    }

    // The queued item of `url` as get_queue answers it; null when not there.
    static json item_of(HostSession& host, const std::string& url) {
        const auto queue = host.wait_raw(host.send("get_queue"), 10s);
        if (!queue) return nullptr;
        const json parsed = json::parse(*queue);
        for (const auto& item : parsed["value"])
            if (item["video"]["webpage_url"] == url) return item;
        return nullptr;
    }

    static int queue_download(HostSession& host, const std::string& url) {
        const json video = {{"id", url}, {"title", "t"}, {"thumbnail", ""}, {"duration", nullptr}, {"channel", ""},
                            {"webpage_url", url}};
        return host.send("add_to_queue", {{"video", video}, {"format", "mp4"}, {"quality", "best"}});
    }

    // A health check sent now is answered at once, whatever else runs.
    static void expect_healthy(HostSession& host) {
        const auto answer = host.wait_raw(host.send("health_check"), 10s);
        ASSERT_TRUE(answer) << "health_check unanswered";
        EXPECT_NE(answer->find(R"("ok":true)"), std::string::npos) << *answer;
    }

    static void expect_ends_with_status_0(HostSession& host) {
        const auto status = host.end_input(15s);
        ASSERT_TRUE(status) << "pelmo-host did not end at the end of its input";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << "wait status " << *status << (WIFSIGNALED(*status) ? " (killed by a signal: GLib aborted?)" : "");
    }

    TempDir data_;
    fs::path tools_;
    KillLeftovers leftovers_;
};

// Forty probes at once, then four refreshes at once with a download started meanwhile. With room
// enough every probe succeeds (they take turns); below it each one that cannot start says so.
TEST_P(OpenFilesLimit, EveryRequestIsAnsweredAndTheHostGoesOn) {
    const int limit = GetParam();
    auto host = start();
    const auto status = host->wait_raw(host->send("get_tool_status"), 60s);
    ASSERT_TRUE(status) << "no answer after the start-up";
    ASSERT_NE(status->find(R"("yt_dlp_ready":true)"), std::string::npos) << *status;

    std::map<int, std::string> probes;
    for (int i = 0; i < 40; ++i) {
        const std::string name = "v" + std::to_string(i);
        probes[probe(*host, name)] = name;
        if (i % 10 == 9) expect_healthy(*host);
    }
    int succeeded = 0;
    const auto until = std::chrono::steady_clock::now() + 120s;
    for (const auto& [id, name] : probes) {
        const auto raw = host->wait_raw_until(id, until);
        ASSERT_TRUE(raw) << "probe " << name << " unanswered";
        const json answer = json::parse(*raw);
        if (answer["ok"] == true) {
            EXPECT_EQ(answer["value"]["title"], "T " + name) << *raw;
            ++succeeded;
        } else {
            EXPECT_EQ(answer["error"], kShort) << *raw;
        }
        if (id % 8 == 0) expect_healthy(*host);
    }
    if (limit >= 64) {
        EXPECT_EQ(succeeded, 40) << "probes failed although they could take turns";
    }

    std::vector<int> refreshes;
    for (int i = 0; i < 4; ++i) refreshes.push_back(host->send("refresh_tool_status"));
    const std::string url = "https://x/watch?v=a";
    const auto added = host->wait_raw(queue_download(*host, url), 10s);
    ASSERT_TRUE(added) << "add_to_queue unanswered";
    ASSERT_NE(added->find(R"("ok":true)"), std::string::npos) << *added;
    const auto started = host->wait_raw(host->send("start_queue"), 10s);
    ASSERT_TRUE(started) << "start_queue unanswered";
    for (const int id : refreshes) {
        const auto raw = host->wait_raw_until(id, std::chrono::steady_clock::now() + 120s);
        ASSERT_TRUE(raw) << "refresh unanswered";
        const json answer = json::parse(*raw);
        ASSERT_EQ(answer["ok"], true) << *raw;
        if (limit >= 64) {
            EXPECT_EQ(answer["value"]["yt_dlp_ready"], true) << *raw;
        }
        expect_healthy(*host);
    }
    json item;
    EXPECT_TRUE(eventually([&] {
        item = item_of(*host, url);
        return item.is_object() && item["status"] != "waiting" && item["status"] != "downloading";
    }, 120s)) << "the download did not end: " << item.dump();
    if (limit >= 64 || item["status"] == "done") {
        EXPECT_EQ(item["status"], "done") << item.dump();
    } else {
        EXPECT_NE(item["error_message"].dump().find("Too many open files"), std::string::npos) << item.dump();
    }

    expect_ends_with_status_0(*host);
    EXPECT_TRUE(nothing_runs_in(tools_, 10s));
}

// The end of the input while probes that never end fill their turns and others wait, and a
// download runs: the quit still ends everything and the host with status 0.
TEST_P(OpenFilesLimit, TheQuitEndsWithStatus0) {
    auto host = start();
    ASSERT_TRUE(host->wait_raw(host->send("get_tool_status"), 60s)) << "no answer after the start-up";
    const std::string url = "https://x/watch?v=long";
    ASSERT_TRUE(host->wait_raw(queue_download(*host, url), 10s));
    ASSERT_TRUE(host->wait_raw(host->send("start_queue"), 10s));
    for (int i = 0; i < 40; ++i) probe(*host, "hang-" + std::to_string(i));
    // The download runs, or has failed for want of descriptors.
    EXPECT_TRUE(eventually([&] {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(data_.path() / "out", ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename() == "download-started") return true;
        const json item = item_of(*host, url);
        return item.is_object() && item["status"] != "waiting" && item["status"] != "downloading";
    }, 60s)) << item_of(*host, url).dump();
    expect_healthy(*host);

    expect_ends_with_status_0(*host);
    EXPECT_TRUE(nothing_runs_in(tools_, 10s)) << "the quit left a child running";
}

INSTANTIATE_TEST_SUITE_P(Limits, OpenFilesLimit, ::testing::Values(20, 24, 64, 256),
                         [](const auto& info) { return "Limit" + std::to_string(info.param); });

}  // namespace
}  // namespace pelmo::testing
