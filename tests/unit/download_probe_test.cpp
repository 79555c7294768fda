// The link probe: failure classification, the field table, and yt-dlp runs through fake scripts.
#include <future>

#include "commands/commands.hpp"
#include "download_processes.hpp"
#include "download_support.hpp"
#include "services/ytdlp.hpp"
#include "services/ytdlp_failure.hpp"
#include "utils/text.hpp"

namespace pelmo::testing {
namespace {

namespace ytdlp = services::ytdlp;

const std::string kPrivate = "Video này là private hoặc bị giới hạn truy cập.";
const std::string kUnavailable = "Video không khả dụng (đã bị xoá hoặc bị chặn khu vực).";
const std::string kInvalid = "Link không hợp lệ. Vui lòng kiểm tra lại URL.";
const std::string kAge = "Video yêu cầu xác minh tuổi, không hỗ trợ hiện tại.";
const std::string kGeneric = "Không thể lấy thông tin video: ";

// Standard error cases and the message each gets.
const std::vector<std::pair<std::string, std::string>>& classification_cases() {
    static const std::vector<std::pair<std::string, std::string>> cases = {
        {"ERROR: This is a Private video\r\n", kPrivate},
        {"ERROR: private and unavailable\n", kPrivate},
        {"ERROR: Video unavailable\nERROR: private\n", kUnavailable},
        {"ERROR: This video is not available", kUnavailable},
        {"ERROR: 'abc' is not a valid URL", kInvalid},
        {"ERROR: Sign in to confirm your age\n", kAge},
        {"ERROR: age-restricted video", kAge},
        {"ERROR: INAPPROPRIATE for some users", kAge},
        {"ERROR: ÅGE is not a word here but AGE. is", kAge},
        // "age" inside a word is not the age rule: a network failure keeps its own text.
        {"ERROR: Unable to download webpage: HTTP Error 404: Not Found\n", kGeneric + "ERROR: Unable to download webpage: HTTP Error 404: Not Found"},
        {"WARNING: a message\nERROR: boom\n", kGeneric + "WARNING: a message"},
        {"ERROR: pageage agent\n", kGeneric + "ERROR: pageage agent"},
        {"  first line kept as is \r\nsecond", kGeneric + "  first line kept as is "},
        {"", kGeneric + "unknown error"},
        {"\nERROR: nothing known", kGeneric},
        {"ERROR: VIDEO UNAVAILABLE", kUnavailable},
        // The word rule sees the characters on both sides, letters of any script.
        {"ERROR: \xE2\x80\x94" "AGE\xE2\x80\x94", kAge},
        {"ERROR: \xC3\xA9" "age", kGeneric + "ERROR: \xC3\xA9" "age"},
        {"ERROR: age\xC3\xA9\n", kGeneric + "ERROR: age\xC3\xA9"},
        {"ERROR: xage-agez\n", kGeneric + "ERROR: xage-agez"},
        {"ERROR: age\xC3", kAge},
        {"x\nERROR: confirm your age\r\n", kAge},
        // Bytes a site may put in a title: NUL, bad UTF-8, letters that lower to more bytes.
        {std::string("ERROR: \0PRIVATE\0", 17), kPrivate},
        {"ERROR: \xFF\xFE\xC3 not available", kUnavailable},
        {"ERROR: \xC4\xB0\xC4\xB0\xC4\xB0\xC4\xB0 age \xC4\xB0", kAge},
        {"ERROR: AGE\xC4\xB0", kGeneric + "ERROR: AGE\xC4\xB0"},
        {"ERROR: \xE2\x84\xAA" "age", kGeneric + "ERROR: \xE2\x84\xAA" "age"},
        {"one\rtwo private\r", kPrivate},
        {"a\r\r\nb", kGeneric + "a\r"},
    };
    return cases;
}

TEST(DownloadProbe, FailureClassification) {
    for (const auto& [err, expected] : classification_cases()) {
        SCOPED_TRACE(err);
        EXPECT_EQ(ytdlp::classify_failure(err), expected);
    }
}

// Standard error read as it arrives, in pieces of any size and tested in windows of any size: the
// same message as the whole text, whatever falls on a boundary.
TEST(DownloadProbe, FailureRulesReadInPieces) {
    for (const auto& [err, expected] : classification_cases()) {
        for (const std::size_t window : {1, 2, 3, 5, 8, 64 * 1024}) {
            for (const std::size_t piece : {1, 3, 7}) {
                SCOPED_TRACE(err + " window " + std::to_string(window) + " piece " + std::to_string(piece));
                ytdlp::FailureReader reader(window);
                for (std::size_t at = 0; at < err.size(); at += piece) reader.feed(std::string_view(err).substr(at, piece));
                reader.finish();
                EXPECT_EQ(reader.message(), expected);
            }
        }
    }
}

// Lines of any length: the first that matches decides, only the start of the first and of the
// deciding line is kept, and the log shows the start of standard error and a later deciding line.
TEST(DownloadProbe, FailureRulesReadLongLines) {
    const std::string warnings = [] {
        std::string text;
        while (text.size() < 300 * 1000) text += "WARNING: [generic] Falling back on generic information extractor\n";
        return text;
    }();
    const std::string long_line(300 * 1000, 'x');
    constexpr std::size_t kKept = 64 * 1024;
    struct Case {
        std::string err;
        std::string message;
        std::string later;  // what the log adds after the kept start
    };
    const std::string first_warning = "WARNING: [generic] Falling back on generic information extractor";
    const std::string accent_line = "\xC3\xA9" + std::string(kKept - 3, 'y');
    const std::vector<Case> cases = {
        {warnings + "ERROR: [generic] This is a Private video\n", kPrivate, " … ERROR: [generic] This is a Private video"},
        {warnings + "ERROR: boom\n", kGeneric + first_warning, ""},
        {long_line + " Private", kPrivate, ""},
        {long_line + " unavailable\nERROR: private", kUnavailable, ""},
        {long_line + "\n", kGeneric + std::string(kKept, 'x'), ""},
        // Cut between characters, never inside one.
        {accent_line + "\xC3\xA9z\n", kGeneric + accent_line, ""},
        // A deciding line wholly inside the kept start is not repeated.
        {"WARNING: a\nERROR: Private video\n", kPrivate, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err.substr(c.err.size() - std::min<std::size_t>(c.err.size(), 40)));
        ytdlp::FailureReader reader;
        for (std::size_t at = 0; at < c.err.size(); at += 4096) reader.feed(std::string_view(c.err).substr(at, 4096));
        reader.finish();
        const std::string kept = c.err.substr(0, kKept);
        std::string log(text::trim(text::decode_lossy(kept.substr(0, kept.size() - (kept.ends_with("\xC3") ? 1 : 0)))));
        log += c.later;
        // Compared whole, shown by their sizes and ends.
        const auto shown = [](const std::string& text) { return std::to_string(text.size()) + " bytes ending " + text.substr(text.size() - std::min<std::size_t>(text.size(), 50)); };
        EXPECT_TRUE(reader.message() == c.message) << shown(reader.message()) << " / " << shown(c.message);
        EXPECT_TRUE(reader.log_text(kept) == log) << shown(reader.log_text(kept)) << " / " << shown(log);
    }
}

TEST(DownloadProbe, FieldTableAndFallbacks) {
    const std::string link = "https://x/watch?v=1";
    for (const char* doc : {"{}", "[1,2]", "7"}) {
        auto info = ytdlp::video_info_from_json(json::Value::parse(doc), link);
        EXPECT_EQ(info.serialize(), R"({"id":"","title":"Unknown title","thumbnail":"","duration":null,"channel":"Unknown channel","webpage_url":"https://x/watch?v=1"})");
    }
    auto full = ytdlp::video_info_from_json(json::Value::parse(R"({"id":"a","title":"T","thumbnail":"th","duration":212,
        "channel":"","uploader":"U","webpage_url":"W"})"), link);
    EXPECT_EQ(full.serialize(), R"({"id":"a","title":"T","thumbnail":"th","duration":212.0,"channel":"","webpage_url":"W"})");

    auto fallback = ytdlp::video_info_from_json(json::Value::parse(R"({"id":5,"title":null,"thumbnail":null,
        "thumbnails":[{"url":"first"},{},{"id":"x"}],"duration":"212","uploader":"U"})"), link);
    EXPECT_EQ(fallback.serialize(), R"({"id":"","title":"Unknown title","thumbnail":"","duration":null,"channel":"U","webpage_url":"https://x/watch?v=1"})");

    auto last_thumb = ytdlp::video_info_from_json(json::Value::parse(R"({"thumbnails":[{"url":"a"},{"url":"b"}],"duration":1.5})"), link);
    EXPECT_EQ(last_thumb.thumbnail, "b");
    EXPECT_EQ(last_thumb.duration, 1.5);
}

// Python's json module writes half of a UTF-16 pair as a lone escape (a text cut inside an emoji):
// it reads as U+FFFD wherever it stands, and a whole pair stays its character.
TEST(DownloadProbe, LoneSurrogateEscapesReadAsReplacementCharacter) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string document;
        std::string title;
        std::string channel;
    };
    const std::vector<Case> cases = {
        {R"({"title":"Clip \ud800 one","channel":"C"})", "Clip " + fffd + " one", "C"},
        {R"({"title":"Clip \udc80","channel":"\uDBFF\u0041"})", "Clip " + fffd, fffd + "A"},
        {R"({"title":"ok","description":"lone low \udc80 in description"})", "ok", "Unknown channel"},
        {R"({"title":"ok","description":"cut \ud83d","tags":["\ude00\ud83d"]})", "ok", "Unknown channel"},
        {R"({"title":"smile \ud83d\ude00","channel":"\ud83d\ude00\ud83d"})", "smile \xF0\x9F\x98\x80", "\xF0\x9F\x98\x80" + fffd},
        {R"({"title":"kept \\ud800 as letters"})", R"(kept \ud800 as letters)", "Unknown channel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        auto info = ytdlp::read_probe_output(c.document + "\n", "https://x/v");
        ASSERT_TRUE(info) << info.error();
        EXPECT_EQ(info->title, c.title);
        EXPECT_EQ(info->channel, c.channel);
        EXPECT_TRUE(text::is_valid_utf8(info->serialize()));
    }
}

// Any other fault keeps the reader's own text, position included: a document whose only fault is
// after a lone escape fails as the same document with U+FFFD escaped in its place.
TEST(DownloadProbe, OtherFaultsKeepTheReadersText) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"t":"\ud80"})", R"({"t":"\ud80"})"},
        {R"({"t":"\uzzzz"})", R"({"t":"\uzzzz"})"},
        {R"({"t":"a)", R"({"t":"a)"},
        {"{\"t\":\"a\x01\"}", "{\"t\":\"a\x01\"}"},
        {R"(["a", \ud800])", R"(["a", \ud800])"},
        {R"({"t":"\u00e9"} {})", R"({"t":"\u00e9"} {})"},
        {R"({"t":"\ud800"} x)", R"({"t":"\ufffd"} x)"},
        {R"({"t":"\udc80\u0000)", R"({"t":"\ufffd\u0000)"},
    };
    for (const auto& [document, reference] : cases) {
        SCOPED_TRACE(document);
        std::string expected;
        try {
            const json::Value parsed = json::Value::parse(reference);
            FAIL() << "the reference parses: " << parsed.dump();
        } catch (const json::Value::exception& e) {
            expected = e.what();
        }
        auto info = ytdlp::read_probe_output(document, "https://x/v");
        ASSERT_FALSE(info);
        EXPECT_EQ(info.error(), "Cannot parse yt-dlp output: " + expected);
    }
}

class ProbeRun : public ::testing::Test {
protected:
    TempDir tools;
    Result<models::VideoInfo> probe(const std::string& url) { return ytdlp::analyze_video(url, tools.path() / "yt-dlp"); }

    // The probe with `time_limit`, run aside: nothing when it has not answered within a minute.
    std::optional<Result<models::VideoInfo>> probe_within(std::chrono::seconds time_limit) {
        auto run = std::async(std::launch::async, [this, time_limit] {
            return ytdlp::analyze_video("https://x/v", tools.path() / "yt-dlp", time_limit);
        });
        if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            // Its yt-dlp is killed, so the future's destructor does not wait for ever.
            stop_fake();
            return std::nullopt;
        }
        return run.get();
    }

    // A fake yt-dlp that works in the tools folder, as everything it starts does.
    void write_fake(const std::string& body) { write_fake_ytdlp(tools.path(), "cd \"$(dirname \"$0\")\"\n" + body); }
    // Nothing of the fake runs any more.
    bool fake_ended() const { return nothing_runs_in(tools.path(), std::chrono::seconds(10)); }
    void stop_fake() const { const KillLeftovers now(tools.path().string()); }
};

// A yt-dlp that never ends is killed with all it started once the time is up, whatever it prints.
TEST_F(ProbeRun, TheTimeLimitEndsTheWholeGroup) {
    const std::vector<std::string> bodies = {
        // A page that never answers, endless warnings, an answer that trickles.
        "sleep 600 & wait",
        "yes 'WARNING: [generic] Falling back on generic information extractor' >&2",
        "while :; do printf ' '; sleep 0.1; done",
        // Its outputs closed, and living on.
        "exec >&- 2>&-; sleep 600",
    };
    for (const auto& body : bodies) {
        SCOPED_TRACE(body);
        write_fake(body);
        const auto info = probe_within(std::chrono::seconds(2));
        const KillLeftovers leftovers(tools.path().string());
        ASSERT_TRUE(info) << "no answer within a minute";
        ASSERT_FALSE(*info);
        EXPECT_EQ(info->error(), kGeneric + "yt-dlp gave no answer within 2 s");
        EXPECT_TRUE(fake_ended());
    }
}

// Standard output is taken up to 16 MiB exactly; one byte more, or an answer without end, stops
// yt-dlp with its group.
TEST_F(ProbeRun, TheAnswerIsCappedAtSixteenMebibytes) {
    const std::string over = kGeneric + "yt-dlp's answer is larger than 16 MiB";
    // `{"id":"x","d":"` and `"}` around the filler.
    const auto document = [](std::size_t size) {
        return "printf '{\"id\":\"x\",\"d\":\"'; head -c " + std::to_string(size - 17) + " /dev/zero | tr '\\0' a; printf '\"}'";
    };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {document(ytdlp::kProbeOutputLimit), ""},
        {document(ytdlp::kProbeOutputLimit + 1), over},
        {"yes '{\"id\":\"x\"}'", over},
    };
    for (const auto& [body, error] : cases) {
        SCOPED_TRACE(body);
        write_fake(body);
        const auto info = probe_within(ytdlp::kProbeTimeLimit);
        const KillLeftovers leftovers(tools.path().string());
        ASSERT_TRUE(info) << "no answer within a minute";
        if (error.empty()) {
            ASSERT_TRUE(*info) << info->error();
            EXPECT_EQ((*info)->id, "x");
        } else {
            ASSERT_FALSE(*info);
            EXPECT_EQ(info->error(), error);
        }
        EXPECT_TRUE(fake_ended());
    }
}

// A yt-dlp that has answered and ended, having left a process of another session that holds its
// outputs: the answer comes once it has ended, far within the time limit.
TEST_F(ProbeRun, AnAnswerDoesNotWaitForWhatLeftTheGroup) {
    write_fake(R"(echo '{"id":"x","title":"T"}'
setsid sh -c 'touch left-$$; exec sleep 60' &
until [ -e left-$! ]; do sleep 0.01; done
exit 0)");
    const auto started = std::chrono::steady_clock::now();
    const auto info = probe_within(ytdlp::kProbeTimeLimit);
    const auto took = std::chrono::steady_clock::now() - started;
    stop_fake();
    ASSERT_TRUE(info) << "no answer within a minute";
    ASSERT_TRUE(*info) << info->error();
    EXPECT_EQ((*info)->id, "x");
    EXPECT_LT(took, ytdlp::kProbeTimeLimit / 4);
    EXPECT_TRUE(fake_ended());
}

// The rules read all of standard error: an error line after 300 KB of warnings, or at the end of
// one 300 KB line.
TEST_F(ProbeRun, TheFailureRulesReadAllOfStandardError) {
    const std::string warning = "WARNING: [generic] Falling back on generic information extractor";
    const std::string warnings = "yes '" + warning + "' | head -n 5000 >&2; ";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {warnings + "echo 'ERROR: [generic] This is a Private video' >&2; exit 1", kPrivate},
        {warnings + "echo 'ERROR: [generic] boom' >&2; exit 1", kGeneric + warning},
        {"head -c 300000 /dev/zero | tr '\\0' x >&2; echo ' Private' >&2; exit 1", kPrivate},
    };
    for (const auto& [body, error] : cases) {
        SCOPED_TRACE(body);
        write_fake(body);
        const auto info = probe_within(ytdlp::kProbeTimeLimit);
        ASSERT_TRUE(info) << "no answer within a minute";
        ASSERT_FALSE(*info);
        EXPECT_EQ(info->error(), error);
    }
}

TEST_F(ProbeRun, PassesTheTrimmedLinkAfterTheEndOfOptions) {
    write_fake_ytdlp(tools.path(), R"(echo '  {"id":"x","title":"T"}  ')");
    auto info = probe(" \t-rf\u00a0\n");
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(recorded_args(tools.path()), (std::vector<std::string>{"--dump-json", "--no-playlist", "--", "-rf"}));
    EXPECT_EQ(info->webpage_url, "-rf");
    EXPECT_EQ(info->title, "T");
}

TEST_F(ProbeRun, EmptyLinkStartsNothing) {
    write_fake_ytdlp(tools.path(), "exit 0");
    auto info = probe(" \u3000 ");
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error(), "URL is empty");
    EXPECT_FALSE(fs::exists(tools.path() / "args.txt"));
}

TEST_F(ProbeRun, OutcomesOfTheRun) {
    struct Case {
        std::string body;
        std::string error_prefix;
    };
    const std::vector<Case> cases = {
        {"echo '{\"id\":1}'; echo '{}'", "Cannot parse yt-dlp output: "},
        {"echo 'not json'", "Cannot parse yt-dlp output: "},
        {"printf '\\303\\251t\\303\\251\\n'", "Cannot parse yt-dlp output: "},
        {R"(echo '{"id":"x","title":"t","duration":1e999}')", "Cannot parse yt-dlp output: "},
        {"echo '{\"duration\":" + std::string(400, '7') + "}'", "Cannot parse yt-dlp output: "},
        {"echo '{}'; echo 'ERROR: Private video' >&2; exit 1", kPrivate},
        {"echo 'ERROR: boom' >&2; kill -9 $$", kGeneric + "ERROR: boom"},
        {"printf '\\377bad\\n' >&2; exit 2", kGeneric + "\xEF\xBF\xBD" "bad"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        write_fake_ytdlp(tools.path(), c.body);
        auto info = probe("https://x");
        ASSERT_FALSE(info);
        EXPECT_EQ(info.error().substr(0, c.error_prefix.size()), c.error_prefix);
        EXPECT_TRUE(text::is_valid_utf8(info.error())) << info.error();
        if (c.error_prefix.starts_with("Cannot parse")) {
            EXPECT_GT(info.error().size(), c.error_prefix.size());
        }
    }
}

TEST_F(ProbeRun, LaunchErrorNamesTheSystemReason) {
    auto info = probe("https://x");
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error(), "yt-dlp launch error: No such file or directory (os error 2)");

    write_text_program(tools.path() / "yt-dlp", R"(echo '{"id":"x","title":"from the shell"}')");
    info = probe("https://x");
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error(), "yt-dlp launch error: Exec format error (os error 8)");
}

TEST(DownloadProbeCommand, ReadinessComesFirstThenTheToolsFolder) {
    TempDir tools;
    auto not_ready = ready_state(tools.path(), false);
    auto answer = commands::analyze_video(*not_ready, "   ");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "yt-dlp chưa sẵn sàng. Kiểm tra lại cài đặt tools.");

    auto state = ready_state(tools.path());
    write_fake_ytdlp(tools.path(), R"(echo '{"id":"v","title":"T","duration":3,"channel":"C"}')");
    answer = commands::analyze_video(*state, "https://x/v");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, R"({"id":"v","title":"T","thumbnail":"","duration":3.0,"channel":"C","webpage_url":"https://x/v"})");

    state->tool_status.poison();
    answer = commands::analyze_video(*state, "https://x/v");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "ToolStatus lock error: poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace pelmo::testing
