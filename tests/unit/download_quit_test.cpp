// The end of the application while downloads run, in a child process that quits as the shells do:
// a finished file being moved is kept, and nothing starts once the quit has begun.
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>

#include "app/quit.hpp"
#include "commands/commands.hpp"
#include "download_processes.hpp"
#include "download_support.hpp"
#include "services/download_private_folder.hpp"
#include "services/download_running.hpp"
#include "utils/child_process.hpp"

namespace pelmo::testing {
namespace {

namespace dm = services::download_manager;

// Exit statuses of the child when it cannot reach the moment of its quit.
constexpr int kNoMove = 3;
constexpr int kNoFolder = 4;
constexpr int kNoQuit = 5;

class Quit : public ::testing::Test, protected DownloadFolders {
protected:
    void SetUp() override {
        // Forked where the statement runs: the child's folders are the ones this process checks.
        GTEST_FLAG_SET(death_test_style, "fast");
        fs::create_directories(out);
    }
    void add(const std::string& id) {
        models::VideoInfo v;
        v.id = id;
        v.webpage_url = "https://x/watch?v=" + id;
        ASSERT_TRUE(commands::add_to_queue(*state, app, v, "mp4", "best"));
    }
    // In the child: starts the queue and returns once the finished file's move is held by `hold`
    // (run in the move, on the download's thread); the child ends with kNoMove when it never is.
    void start_with_move_held(std::function<void()> hold) {
        auto held = std::make_shared<std::atomic<bool>>(false);
        dm::set_move_hook([held, hold](const fs::path&) {
            *held = true;
            hold();
            return 0;
        });
        (void)commands::start_queue(app, *state);
        if (!eventually([&] { return held->load(); }, std::chrono::seconds(30))) std::_Exit(kNoMove);
    }
    // A move that never ends before the process does, as on a file system that hangs.
    static void hold_forever() {
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    // Where the finished file NA/clip.mp4 goes: to its place, or, that a user's file, to the download
    // folder itself.
    struct Placement {
        const char* name;
        std::function<void(const fs::path& out)> before;
        fs::path expected;  // in the download folder
    };
    static std::vector<Placement> placements() {
        return {{"to its place", [](const fs::path&) {}, "NA/clip.mp4"},
                {"to the download folder itself", [](const fs::path& out) { write_file(out / "NA", "mine"); }, "clip.mp4"}};
    }
    // The download folder holds what it held `before`, and the finished file at `expected`.
    void expect_only_added(const std::vector<std::string>& before, const fs::path& expected) const {
        EXPECT_EQ(read_file(out / expected), "finished");
        auto after = listing();
        std::erase(after, expected.string());
        if (expected.has_parent_path()) std::erase(after, expected.parent_path().string());
        EXPECT_EQ(after, before);
    }
    // The entries of the download folder, at every depth.
    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(out)) names.push_back(entry.path().lexically_relative(out).string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// The quit comes while the finished file's rename is held, as on a slow file system, by the end of
// the input or the window, or by a quit signal taken as pelmo-host takes it: once the process has
// ended with status 0 the file is in the download folder, whole.
TEST_F(Quit, AFileBeingMovedIsKept) {
    // 0: app::quit() itself.
    const std::vector<std::pair<const char*, int>> ends = {{"quit", 0}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
    write_settings(data.path(), out, "%(uploader)s/%(title)s.%(ext)s");
    write_fake_ytdlp(tools.path(), kPathsOfYtDlp + "finish NA/clip.mp4 finished");
    int n = 0;
    for (const auto& c : placements())
        for (const auto& [end_name, end] : ends) {
            SCOPED_TRACE(std::string(c.name) + ", " + end_name);
            fs::remove_all(out);
            fs::create_directories(out);
            c.before(out);
            const auto before = listing();
            add(c.name + std::to_string(++n));
            EXPECT_EXIT(
                {
                    // First, as in pelmo-host: every thread started from here on blocks them.
                    if (end != 0) app::quit_on_signals();
                    start_with_move_held([] {
                        eventually([] { return dm::quitting(); }, std::chrono::seconds(10));
                        // The rename takes its time.
                        std::this_thread::sleep_for(std::chrono::seconds(1));
                    });
                    if (end == 0) app::quit();
                    ::kill(::getpid(), end);
                    // The thread that takes the signal ends the process.
                    std::this_thread::sleep_for(std::chrono::seconds(60));
                    std::_Exit(kNoQuit);
                },
                ::testing::ExitedWithCode(0), "");
            expect_only_added(before, c.expected);
        }
}

// A move that outlasts the quit's wait, as on a file system that hangs: the process ends with the
// finished file still in its private folder, and no later start's sweep takes it from there.
TEST_F(Quit, AMoveThatOutlastsTheQuitIsNotSweptLater) {
    write_settings(data.path(), out, "%(uploader)s/%(title)s.%(ext)s");
    write_fake_ytdlp(tools.path(), kPathsOfYtDlp + "finish NA/clip.mp4 finished");
    add("a");
    EXPECT_EXIT(
        {
            start_with_move_held(hold_forever);
            // The steps of the quit, with a short wait for the move.
            dm::begin_quit();
            process::stop_own_groups(std::chrono::seconds(2));
            dm::end_running_downloads(std::chrono::milliseconds(100));
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // The next start in the download folder sweeps its leftovers.
    ASSERT_TRUE(dm::PrivateFolder::create(out));
    std::vector<std::string> finished;
    for (const auto& entry : fs::recursive_directory_iterator(out))
        if (entry.is_regular_file() && read_file(entry.path()) == "finished") finished.push_back(entry.path().lexically_relative(out).string());
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_TRUE(finished[0].starts_with("_qorva-pelmo-unfinished-")) << finished[0];
}

// The process killed outright (SIGKILL, a power loss) while the finished file's rename is held: the
// file stays in a leftover of the private form, and the next start's sweep there moves it out as
// the run would have before it removes the rest.
TEST_F(Quit, AKilledRunsFinishedFileGoesOutAtTheNextStart) {
    write_settings(data.path(), out, "%(uploader)s/%(title)s.%(ext)s");
    write_fake_ytdlp(tools.path(), kPathsOfYtDlp + "finish NA/clip.mp4 finished; printf part > NA/clip.f1.m4a");
    int n = 0;
    for (const auto& c : placements()) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out);
        fs::create_directories(out);
        c.before(out);
        const auto before = listing();
        add("k" + std::to_string(++n));
        EXPECT_EXIT(
            {
                start_with_move_held(hold_forever);
                ::kill(::getpid(), SIGKILL);
            },
            ::testing::KilledBySignal(SIGKILL), "");
        ASSERT_TRUE(private_folder_in(out, std::chrono::seconds(0))) << "nothing was left";
        // The next download's start, whose own folder then goes.
        auto next = dm::PrivateFolder::create(out);
        ASSERT_TRUE(next);
        ASSERT_TRUE((*next)->remove());
        expect_only_added(before, c.expected);
    }
}

// A second quit signal while the quit waits for a move that hangs ends the process at once.
TEST_F(Quit, ASecondSignalEndsAtOnce) {
    write_settings(data.path(), out, "%(uploader)s/%(title)s.%(ext)s");
    write_fake_ytdlp(tools.path(), kPathsOfYtDlp + "finish NA/clip.mp4 finished");
    add("a");
    EXPECT_EXIT(
        {
            app::quit_on_signals();
            start_with_move_held(hold_forever);
            ::kill(::getpid(), SIGTERM);
            if (!eventually([] { return dm::quitting(); }, std::chrono::seconds(30))) std::_Exit(kNoQuit);
            ::kill(::getpid(), SIGTERM);
            // The quit would wait 10 s for the move.
            std::this_thread::sleep_for(std::chrono::seconds(5));
            std::_Exit(kNoQuit);
        },
        ::testing::KilledBySignal(SIGTERM), "");
}

// The names of the entries made in a folder, as inotify saw them while it lived.
class Made {
public:
    explicit Made(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(fd_, 0);
        EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_CREATE), 0);
    }
    ~Made() { ::close(fd_); }
    Made(const Made&) = delete;
    Made& operator=(const Made&) = delete;

    // What was made since the last call.
    std::vector<std::string> names() {
        std::vector<std::string> made;
        alignas(inotify_event) char buffer[64 * 1024];
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;)
            for (char* at = buffer; at < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                if (event->len > 0) made.emplace_back(event->name);
                at += sizeof(inotify_event) + event->len;
            }
        return made;
    }

private:
    int fd_;
};

// A quit during the first of many queued downloads: no further item is taken and no folder is made
// after it; the download folder is left as it was.
TEST_F(Quit, NothingStartsOnceTheQuitHasBegun) {
    write_settings(data.path(), out);
    write_fake_ytdlp(tools.path(), "while :; do echo 'DLPROG|  10.0%|  1.00MiB/s|00:05'; sleep 0.05; done");
    for (int i = 0; i < 30; ++i) add("v" + std::to_string(i));
    Made made(out);
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EXIT(
            {
                (void)commands::start_queue(app, *state);
                if (!private_folder_in(out, std::chrono::seconds(30))) std::_Exit(kNoFolder);
                app::quit();
            },
            ::testing::ExitedWithCode(0), "");
        EXPECT_EQ(listing(), std::vector<std::string>{});
        // The first item's folder only.
        EXPECT_EQ(made.names().size(), 1u);
    }
}

}  // namespace
}  // namespace pelmo::testing
