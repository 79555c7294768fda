// The queue commands: duplicates, removal, the start-up checks in their order, argument lists.
#include <glib.h>

#include "commands/commands.hpp"
#include "download_support.hpp"
#include "services/download_manager.hpp"

namespace pelmo::testing {
namespace {

namespace dm = services::download_manager;
using models::QueueStatus;

// The commands' answers are compared with this text character for character, so a change of
// wording in the command has to be made here too.
const std::string kDuplicate = "Link này đã có trong vùng chờ hoặc đã tải trong phiên này.";

// The title is fixed because the tests vary only the id and the link, the two values by which a
// duplicate is found.
models::VideoInfo video(std::string id, std::string url) {
    models::VideoInfo v;
    v.id = std::move(id);
    v.title = "T";
    v.webpage_url = std::move(url);
    return v;
}

// GoogleTest builds a new fixture for each test, so no queue carries over. The folders stand above
// the members initialized from their paths and must stay there. A test that needs an empty queue
// midway assigns a new state, while the folders and the app with its recorded events stay.
class Queue : public ::testing::Test {
protected:
    TempDir data;
    TempDir tools;
    FakeApp& app = make_app(data.path());
    std::shared_ptr<app::AppState> state = ready_state(tools.path());

    // Goes through the real command, so the duplicate check, the lock and the event all take part.
    Result<std::string> add(models::VideoInfo v, std::string format = "mp4", std::string quality = "best") {
        return commands::add_to_queue(*state, app, std::move(v), std::move(format), std::move(quality));
    }
    // Writes straight into the queue, so an item reaches any status without a worker and without
    // an event. The index must exist and the lock must not be poisoned, since neither is checked
    // here.
    void set_status(std::size_t index, QueueStatus status) {
        auto queue = state->queue->lock();
        (**queue)[index].status = status;
    }
    // Returns a copy made under the lock. The lock is free again when a test looks at the items,
    // so it can call further commands that take it.
    std::vector<models::QueueItem> items() {
        auto queue = state->queue->lock();
        return **queue;
    }
};

TEST_F(Queue, NewItemHasItsFieldsAndIsAnnounced) {
    // Taken before the add and in milliseconds, so it is a lower bound for added_at that also pins
    // its unit.
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    auto answer = add(video("abc", "https://x/watch?v=abc"), "WeBm", "any text");
    ASSERT_TRUE(answer) << answer.error();
    const auto item = items().at(0);
    EXPECT_EQ(*answer, item.serialize());
    // The id has the text form of a random UUID: 32 hex digits and 4 hyphens. Index 14 follows 8
    // digits, a hyphen, 4 digits and a hyphen, and holds the version, 4.
    EXPECT_EQ(item.id.size(), 36u);
    EXPECT_EQ(item.id[14], '4');
    for (char c : item.id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-') << item.id;
    EXPECT_GE(item.added_at, before);
    // Format and quality are stored as given: the odd casing survives and an unknown quality is
    // not refused.
    EXPECT_EQ(item.format, "WeBm");
    EXPECT_EQ(item.quality, "any text");
    EXPECT_EQ(item.status, QueueStatus::waiting);
    EXPECT_EQ(item.stage, "");
    EXPECT_EQ(app.events_named("queue-updated").size(), 1u);
    EXPECT_EQ(app.events_named("queue-updated")[0].payload, "null");
    auto listed = commands::get_queue(*state);
    EXPECT_EQ(*listed, "[" + item.serialize() + "]");
}

TEST_F(Queue, DuplicateRules) {
    ASSERT_TRUE(add(video("AbC", "https://x/watch?v=abc")));
    struct Case {
        models::VideoInfo v;
        bool blocked;
    };
    // The cases run in order against one queue, and an accepted video stays in it, so a new case
    // must not collide with an earlier accepted one. The strings with a NUL need their lengths, 5
    // and 23: built from a plain literal they would stop at "abc" and become true duplicates.
    const std::vector<Case> cases = {
        {video(" abc ", "https://other"), true},           // id, ASCII case and blanks aside
        {video("zzz", " HTTPS://X/watch?v=ABC/// "), true}, // link, trailing "/" and case aside
        {video("", "https://third"), false},
        {video("abcd", "https://fourth"), false},
        // Texts differ after a NUL as anywhere else.
        {video(std::string("abc\0z", 5), std::string("https://x/watch?v=abc\0z", 23)), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.v.id + " " + c.v.webpage_url);
        // Drops the events of earlier adds, so the check below sees only what a refused add would
        // send.
        app.clear();
        auto answer = add(c.v);
        EXPECT_EQ(!answer, c.blocked);
        if (c.blocked) {
            EXPECT_EQ(answer.error(), kDuplicate);
            EXPECT_TRUE(app.events().empty());
        }
    }
}

TEST_F(Queue, OnlyLiveOrDoneItemsBlock) {
    for (auto status : {QueueStatus::downloading, QueueStatus::merging, QueueStatus::converting, QueueStatus::done,
                        QueueStatus::error, QueueStatus::canceled}) {
        // Each status starts with an empty queue; otherwise the item of the round before could
        // block the first add.
        state = ready_state(tools.path());
        ASSERT_TRUE(add(video("id", "https://a")));
        set_status(0, status);
        const bool blocks = status != QueueStatus::error && status != QueueStatus::canceled;
        // The links differ, so only the shared id can block here.
        EXPECT_EQ(!add(video("id", "https://b")), blocks) << models::queue_status_name(status);
    }
    // Two empty links block each other; two empty ids do not.
    state = ready_state(tools.path());
    ASSERT_TRUE(add(video("", "")));
    // The ids differ, so the refusal can come only from the two empty links.
    EXPECT_FALSE(add(video("other", "")));
}

TEST_F(Queue, RemoveRules) {
    ASSERT_TRUE(add(video("a", "https://a")));
    ASSERT_TRUE(add(video("b", "https://b")));
    ASSERT_TRUE(add(video("c", "https://c")));
    // Copied before the third id is overwritten. The ids in this copy stay usable after the queue
    // changes.
    auto all = items();
    {
        // A second item carrying the first one's id goes with it.
        auto queue = state->queue->lock();
        (**queue)[2].id = all[0].id;
    }
    app.clear();
    // An unknown id is no error: the answer is "null", nothing is removed, and the update event is
    // still sent once.
    EXPECT_EQ(*commands::remove_from_queue(*state, app, "no-such-id"), "null");
    EXPECT_EQ(items().size(), 3u);
    EXPECT_EQ(app.events_named("queue-updated").size(), 1u);

    for (auto status : {QueueStatus::downloading, QueueStatus::merging, QueueStatus::converting}) {
        set_status(1, status);
        app.clear();
        auto refused = commands::remove_from_queue(*state, app, all[1].id);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Chỉ có thể xoá item đang chờ, đã xong, hoặc đã lỗi.");
        EXPECT_TRUE(app.events().empty());
    }
    // The ids are now first, second, first. One call takes out both outer items, 3 - 2 = 1, and
    // the middle one stays although it is converting.
    ASSERT_TRUE(commands::remove_from_queue(*state, app, all[0].id));
    ASSERT_EQ(items().size(), 1u);
    EXPECT_EQ(items()[0].id, all[1].id);
}

TEST_F(Queue, LocksReportPoison) {
    state->queue->poison();
    const std::string text = "Lock error: poisoned lock: another task failed inside";
    EXPECT_EQ(commands::get_queue(*state).error(), text);
    EXPECT_EQ(add(video("a", "b")).error(), text);
    EXPECT_EQ(commands::remove_from_queue(*state, app, "x").error(), text);
    EXPECT_EQ(commands::start_queue(app, *state).error(), text);
    // This state has an intact queue, so the error can only come from the lock on the tool status.
    auto other = ready_state(tools.path());
    other->tool_status.poison();
    EXPECT_EQ(commands::start_queue(app, *other).error(), text);
}

TEST_F(Queue, StartChecksInTheirOrder) {
    write_settings(data.path(), data.path() / "out");
    // Captures by reference, so each call uses the state assigned last.
    auto start = [&] { return commands::start_queue(app, *state); };

    state = ready_state(tools.path(), false, false);
    EXPECT_EQ(start().error(), "yt-dlp chưa sẵn sàng.");  // empty queue: readiness first

    state = ready_state(tools.path(), true, false);
    EXPECT_EQ(start().error(), "Không có item nào trong vùng chờ.");
    ASSERT_TRUE(add(video("done", "https://done")));
    set_status(0, QueueStatus::done);  // a done mp4 does not need ffmpeg
    EXPECT_EQ(start().error(), "Không có item nào trong vùng chờ.");
    // The format is matched with its case: "M4A" needs ffmpeg, while the lower-case "m4a" starts
    // without it in the worker test below.
    ASSERT_TRUE(add(video("caps", "https://caps"), "M4A"));
    EXPECT_EQ(start().error(), "ffmpeg chưa sẵn sàng.");
    // Leaves mp3 as the one waiting item at the next start.
    set_status(1, QueueStatus::error);
    ASSERT_TRUE(add(video("mp3", "https://mp3"), "mp3"));
    EXPECT_EQ(start().error(), "ffmpeg chưa sẵn sàng.");

    // A settings failure is answered before the waiting check.
    state = ready_state(tools.path(), true, false);
    // The byte 0xff never occurs in UTF-8. The queue is empty as well, so the answer shows which
    // of the two checks comes first.
    write_file(data.path() / "config.json", "\xff\xfe");
    EXPECT_EQ(start().error(), "Cannot read config file: stream did not contain valid UTF-8");
    EXPECT_FALSE(is_running(*state));
}

TEST_F(Queue, StartRunsAWorkerThatEndsTheQueue) {
    write_settings(data.path(), data.path() / "out");
    write_fake_ytdlp(tools.path(), "echo 'ERROR: nope' >&2; exit 3");
    state = ready_state(tools.path(), true, false);
    ASSERT_TRUE(add(video("a", "https://a"), "m4a"));
    // Raised beforehand to show that a start lowers a cancel flag left from earlier.
    state->cancel_flag->store(true);
    // Without this the event of the add would count as one of the three awaited below.
    app.clear();
    ASSERT_EQ(*commands::start_queue(app, *state), "null");
    EXPECT_FALSE(state->cancel_flag->load());
    ASSERT_TRUE(app.wait_until([](const std::vector<Event>& events) {
        int updates = 0;
        for (auto& e : events) updates += e.name == "queue-updated";
        return updates == 3;  // started, item stored, worker ended
    }));
    // Read only after the third event: by the time the worker announces its end, the queue must no
    // longer count as running.
    EXPECT_FALSE(is_running(*state));
    const auto item = items().at(0);
    EXPECT_EQ(item.status, QueueStatus::error);
    // The item keeps a fixed message, not the "nope" that the fake tool wrote to stderr.
    EXPECT_EQ(item.error_message, "yt-dlp kết thúc với mã lỗi.");
    EXPECT_EQ(item.stage, "downloading");
    EXPECT_EQ(item.progress, 0);
}

TEST(DownloadArguments, FormatAndQualityTable) {
    using V = std::vector<std::string>;
    // For audio the quality has no effect: no height limit appears in the arguments.
    EXPECT_EQ(dm::format_arguments("mp3", "1080p"), (V{"-x", "--audio-format", "mp3", "--audio-quality", "0"}));
    EXPECT_EQ(dm::format_arguments("m4a", "720p"), (V{"-f", "ba[ext=m4a]/ba"}));
    // Qualities match exactly, so "1080P" falls back to the selector of "best". Each selector asks
    // for the best video plus the best audio, and after the "/" for the best single file.
    const std::vector<std::pair<std::string, std::string>> selectors = {
        {"1080p", "bv*[height<=1080]+ba/b[height<=1080]"},
        {"720p", "bv*[height<=720]+ba/b[height<=720]"},
        {"480p", "bv*[height<=480]+ba/b[height<=480]"},
        {"best", "bv*+ba/b"},
        {"1080P", "bv*+ba/b"},
    };
    // Any format other than the exact "mp3" and "m4a" tried above takes the video path here, and
    // even "webm" is merged into mp4.
    for (const auto& format : {"mp4", "webm", "MP3"})
        for (const auto& [quality, selector] : selectors)
            EXPECT_EQ(dm::format_arguments(format, quality), (V{"-f", selector, "--merge-output-format", "mp4"}))
                << format << " " << quality;
}

TEST(DownloadArguments, FullList) {
    // The link starts with "-" on purpose: it must come after "--", or yt-dlp would read it as an
    // option. The download folder does not appear in the list, whose paths are all relative except
    // the tool folder.
    dm::DownloadRequest request{"id", "-https://x", "m4a", "best", "/home/u/Downloads/", "%(title)s.%(ext)s", "/tools"};
    const auto plan = dm::plan_output(request.download_dir, request.filename_template);
    ASSERT_TRUE(plan);
    EXPECT_EQ(dm::download_arguments(request, *plan),
              (std::vector<std::string>{"--newline", "--ffmpeg-location", "/tools", "-P", "home:.", "-o",
                                        "./%(title)s.%(ext)s", "--print-to-file", "after_move:%(filepath)j",
                                        "../../.qorva-pelmo-record", "--no-playlist",
                                        "--no-mtime", "--progress-template",
                                        "download:DLPROG|%(progress._percent_str)s|%(progress._speed_str)s|%(progress._eta_str)s",
                                        "--progress-template", "postprocess:PP|%(progress._default_template)s", "-f",
                                        "ba[ext=m4a]/ba", "--", "-https://x"}));
}

// yt-dlp joins its temporary folder with the template's folders as they stand: the template's
// fixed folders go to home, so nothing handed to it climbs out of the private folder.
TEST(DownloadArguments, TheTemplatesFixedFoldersBelongToHome) {
    const fs::path here = fs::current_path();
    const fs::path user_home = g_get_home_dir();
    struct Case {
        std::string download_dir, filename_template;
        std::optional<std::pair<fs::path, std::string>> plan;  // nothing: refused
    };
    // Folders before the first field move into home and are resolved there. With "/home/u/dl" and
    // "sub/../../y/", the first ".." undoes "sub", the second leaves "dl", and home becomes
    // "/home/u/y". Climbing stops at "/". The last part is the file name and stays in the template
    // even without a field, as "video.mp4" shows.
    const std::vector<Case> cases = {
        {"/d", "%(title)s.%(ext)s", {{"/d", "%(title)s.%(ext)s"}}},
        {"/d/", "sub/%(uploader)s/%(title)s.%(ext)s", {{"/d/sub", "%(uploader)s/%(title)s.%(ext)s"}}},
        {"/home/u/dl", "../x/%(title)s.%(ext)s", {{"/home/u/x", "%(title)s.%(ext)s"}}},
        {"/home/u/dl", "sub/../../y/%(title)s.%(ext)s", {{"/home/u/y", "%(title)s.%(ext)s"}}},
        {"/d", "../../../../%(title)s.%(ext)s", {{"/", "%(title)s.%(ext)s"}}},
        {"/d", "/abs/dir/%(title)s.%(ext)s", {{"/abs/dir", "%(title)s.%(ext)s"}}},
        {"/d", "/%(title)s.%(ext)s", {{"/", "%(title)s.%(ext)s"}}},
        {"/d", "video.mp4", {{"/d", "video.mp4"}}},
        {"/d", "./%(title)s/./%(id)s.%(ext)s", {{"/d", "%(title)s/./%(id)s.%(ext)s"}}},
        // Folder names are names: only a leading "~" is the user's home, as it always was.
        {"/srv/100% $HOME ~x", "%(title)s.%(ext)s", {{"/srv/100% $HOME ~x", "%(title)s.%(ext)s"}}},
        {"~/Music", "%(title)s.%(ext)s", {{user_home / "Music", "%(title)s.%(ext)s"}}},
        {"~x", "%(title)s.%(ext)s", {{here / "~x", "%(title)s.%(ext)s"}}},
        {"", "%(title)s.%(ext)s", {{here, "%(title)s.%(ext)s"}}},
        {"rel", "%(title)s.%(ext)s", {{here / "rel", "%(title)s.%(ext)s"}}},
        // After a field a ".." would leave the private folder.
        {"/d", "%(uploader)s/../../%(title)s.%(ext)s", std::nullopt},
        {"/d", "%(uploader)s/..", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.download_dir + " + " + c.filename_template);
        const auto plan = dm::plan_output(c.download_dir, c.filename_template);
        ASSERT_EQ(plan.ok(), c.plan.has_value()) << (plan ? plan->home.string() : plan.error());
        // A refused plan has no home or template to compare.
        if (!plan) continue;
        // Paths compare element by element without resolving "..", so home must already be
        // normalized: "/home/u/dl/../x" would not equal "/home/u/x".
        EXPECT_EQ(plan->home, c.plan->first);
        // Compared as text: a "./" before the first field is dropped, while a "/./" after it stays
        // as written.
        EXPECT_EQ(plan->template_in_home, c.plan->second);
    }
}

}  // namespace
}  // namespace pelmo::testing
