// The link probe through pelmo-host: it holds no other call, goes with the host, and reads its
// yt-dlp's outputs in bounded memory.
#include <signal.h>
#include <sys/wait.h>

#include <cstring>

#include "download_processes.hpp"
#include "download_support.hpp"
#include "support_host.hpp"

namespace pelmo::testing {
namespace {

using namespace std::chrono_literals;

// A fake yt-dlp working in the tools folder that records its process group in started-NAME, NAME
// being the link's last part. "hang" waits on a page that never answers (with a child, as yt-dlp's
// own downloads are); "a" and "b" each answer once both have started; "big" answers 256 MiB;
// "chatty" fails with its error line first and then 300 MiB of warnings, "late" with its error line
// after them, "long" with "private" at the end of one 300 MiB line. "holder" answers and ends,
// leaving a process of another session that holds its outputs, and says so in ended-holder.
const std::string kProbeScript = R"SH(cd "$(dirname "$0")"
for url; do :; done
name="${url##*/}"
echo $$ > "started-$name"
case "$name" in
  hang) sleep 600 & wait;;
  a|b) until [ -e started-a ] && [ -e started-b ]; do sleep 0.05; done
       printf '{"id":"%s","title":"T %s"}\n' "$name" "$name";;
  big) printf '{"id":"x","description":"'; head -c 268435456 /dev/zero | tr '\0' a; printf '"}\n';;
  chatty) echo 'ERROR: [generic] This video is private' >&2
          yes 'WARNING: [generic] Falling back on generic information extractor' | head -c 314572800 >&2
          exit 1;;
  late) yes 'WARNING: [generic] Falling back on generic information extractor' | head -c 314572800 >&2
        echo >&2; echo 'ERROR: [generic] This video is private' >&2
        exit 1;;
  long) head -c 314572800 /dev/zero | tr '\0' x >&2; echo ' private' >&2
        exit 1;;
  holder) printf '{"id":"h","title":"T h"}\n'
          setsid sh -c 'touch left-$$; exec sleep 60' &
          until [ -e left-$! ]; do sleep 0.01; done
          touch ended-holder;;
esac)SH";

class ProbeHost : public ::testing::Test {
protected:
    ProbeHost()
        : tools_(fake_tools(data_.path(), kProbeScript)),
          leftovers_(tools_.string()),
          host_({"--data-dir", data_.path().string(), "--resource-dir", (data_.path() / "resources").string()}) {}

    void SetUp() override {
        ASSERT_EQ(host_.call("get_tool_status")["value"]["yt_dlp_ready"], true);
    }

    int probe(const std::string& name) { return host_.send("analyze_video", {{"url", "https://x/" + name}}); }

    // The group of the fake started for `name`, once it has started.
    pid_t group_of(const std::string& name) {
        const auto file = tools_ / ("started-" + name);
        if (!eventually([&] { return std::atol(read_file(file).c_str()) > 0; })) return 0;
        return static_cast<pid_t>(std::atol(read_file(file).c_str()));
    }

    // What the host logged.
    std::string log_text() const {
        std::string text;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(data_.path() / "logs", ec)) text += read_file(entry.path());
        return text;
    }

    TempDir data_;
    fs::path tools_;
    KillLeftovers leftovers_;
    HostSession host_;
};

std::string video_answer(int id, const std::string& name) {
    return R"({"id":)" + std::to_string(id) + R"(,"ok":true,"value":{"id":")" + name + R"(","title":"T )" + name +
           R"(","thumbnail":"","duration":null,"channel":"Unknown channel","webpage_url":"https://x/)" + name + R"("}})";
}

TEST_F(ProbeHost, AProbeThatNeverEndsHoldsNothingAndGoesWithTheHost) {
    probe("hang");
    const pid_t group = group_of("hang");
    ASSERT_GT(group, 0) << "the fake yt-dlp did not start";
    for (const char* cmd : {"health_check", "get_queue", "get_tool_status"}) {
        const auto answer = host_.wait_raw(host_.send(cmd), 2s);
        ASSERT_TRUE(answer) << cmd << " unanswered while the probe runs";
        EXPECT_NE(answer->find(R"("ok":true)"), std::string::npos) << *answer;
    }
    EXPECT_FALSE(group_members(group).empty()) << "the probe ended before the calls were made";

    const auto status = host_.end_input(10s);
    ASSERT_TRUE(status) << "pelmo-host did not end at the end of its input";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_TRUE(nothing_runs_in(tools_, 10s));
    // Stopped by the end, not failed.
    EXPECT_EQ(log_text().find("analyze_video failed"), std::string::npos) << log_text();
}

// A quit signal ends a running probe as the end of the input does.
TEST(ProbeHostSignals, AProbeGoesWithTheHostAtAQuitSignal) {
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        TempDir data;
        const auto tools = fake_tools(data.path(), kProbeScript);
        const KillLeftovers leftovers(tools.string());
        HostSession host({"--data-dir", data.path().string(), "--resource-dir", (data.path() / "resources").string()});
        ASSERT_EQ(host.call("get_tool_status")["value"]["yt_dlp_ready"], true);
        host.send("analyze_video", {{"url", "https://x/hang"}});
        ASSERT_TRUE(eventually([&] { return std::atol(read_file(tools / "started-hang").c_str()) > 0; }))
            << "the fake yt-dlp did not start";
        const auto status = host.end_by(sig, 10s);
        ASSERT_TRUE(status) << "pelmo-host did not end";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        EXPECT_TRUE(nothing_runs_in(tools, 10s));
    }
}

// A probe whose yt-dlp may not even have started when the input ends: the host does not wait for
// it, and no yt-dlp starts after the end or outlives it.
TEST_F(ProbeHost, InputThatEndsRightAfterAProbe) {
    probe("hang");
    const auto status = host_.end_input(10s);
    ASSERT_TRUE(status) << "pelmo-host did not end at the end of its input";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_TRUE(nothing_runs_in(tools_, 10s));
}

// The end of the input while a probe reads what its ended yt-dlp left in the pipes: the host ends at
// once, logs no failure, and signals nothing of the other session.
TEST_F(ProbeHost, TheEndOfInputWhileAProbeReadsWhatIsLeft) {
    probe("holder");
    ASSERT_TRUE(eventually([&] { return fs::exists(tools_ / "ended-holder"); })) << "the fake yt-dlp did not end";
    const auto status = host_.end_input(10s);
    ASSERT_TRUE(status) << "pelmo-host did not end at the end of its input";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_EQ(log_text().find("analyze_video failed"), std::string::npos) << log_text();
    EXPECT_FALSE(processes_where([&](const ProcessInfo& p) {
                     return p.name == "sleep" && p.state != 'Z' && working_folder(p.pid) == tools_.string();
                 }).empty());
}

// Each fake answers only once the other has started: probes held one behind the other would
// both wait for the time limit.
TEST_F(ProbeHost, TwoProbesRunSideBySide) {
    const int a = probe("a");
    const int b = probe("b");
    const auto answer_a = host_.wait_raw(a, 60s);
    const auto answer_b = host_.wait_raw(b, 60s);
    ASSERT_TRUE(answer_a && answer_b) << "a probe was held by the other";
    EXPECT_EQ(*answer_a, video_answer(a, "a"));
    EXPECT_EQ(*answer_b, video_answer(b, "b"));
}

// Hundreds of MiB on either stream: answered, with the host's peak memory far below them.
TEST_F(ProbeHost, HugeOutputsAreReadInBoundedMemory) {
    const long peak_limit_kib = 96 * 1024 * kSanitizedMemoryFactor;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"big", "Không thể lấy thông tin video: yt-dlp's answer is larger than 16 MiB"},
        {"chatty", "Video này là private hoặc bị giới hạn truy cập."},
        {"late", "Video này là private hoặc bị giới hạn truy cập."},
        {"long", "Video này là private hoặc bị giới hạn truy cập."},
    };
    for (const auto& [name, error] : cases) {
        SCOPED_TRACE(name);
        const int id = probe(name);
        const auto watched = host_.wait_watching_peak(id, 120s * kSanitizedTimeFactor, peak_limit_kib);
        EXPECT_LT(watched.peak_kib, peak_limit_kib) << "peak resident memory of pelmo-host in KiB";
        ASSERT_TRUE(watched.answer) << "no answer";
        const auto answer = nlohmann::json::parse(*watched.answer);
        EXPECT_EQ(answer["ok"], false);
        EXPECT_EQ(answer["error"], error);
    }
    EXPECT_TRUE(nothing_runs_in(tools_, 10s));
}

}  // namespace
}  // namespace pelmo::testing
