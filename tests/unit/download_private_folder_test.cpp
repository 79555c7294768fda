// A download's private folder: made ours and held while it lives, removed with all it holds and
// nothing else, and its leftovers removed only when they are ours and unheld.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <thread>

#include "download_support.hpp"
#include "services/download_manager.hpp"
#include "services/download_record.hpp"
#include "services/download_private_folder.hpp"
#include "utils/json_writer.hpp"
#include "utils/paths.hpp"
#include "utils/tree_removal.hpp"

namespace pelmo::testing {
namespace {

namespace dm = services::download_manager;

// A folder of `home` opened and locked as a running download holds it.
class Held {
public:
    explicit Held(const fs::path& folder) : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY)) {
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
    }
    ~Held() { ::close(fd_); }

private:
    int fd_;
};

// A file that nobody, root included, can remove while it lives; the flag goes with the guard.
class Immutable {
public:
    explicit Immutable(const fs::path& file) : file_(file) { ok_ = set(true); }
    ~Immutable() {
        if (ok_) set(false);
    }
    bool ok() const { return ok_; }

private:
    bool set(bool on) {
        const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
        int flags = 0;
        bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        if (fd >= 0) ::close(fd);
        return done;
    }
    fs::path file_;
    bool ok_ = false;
};

// `levels` folders one in another under `top`, made through descriptors (the path grows past
// what one system call takes): the innermost, open.
int deep_folders(const fs::path& top, int levels) {
    fs::create_directories(top);
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < levels && fd >= 0; ++i) {
        EXPECT_EQ(::mkdirat(fd, "d", 0700), 0);
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = next;
    }
    return fd;
}

std::size_t entries(const fs::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++n;
    return n;
}

TEST(PrivateFolder, IsOursInsideHomeAndHeldWhileItLives) {
    TempDir base;
    const fs::path home = base / "100% $HOME ~x" / "new";
    auto made = dm::PrivateFolder::create(home);
    ASSERT_TRUE(made) << made.error();
    auto& folder = **made;
    EXPECT_TRUE(dm::is_private_folder_name(folder.name())) << folder.name();
    EXPECT_EQ(folder.real_home(), fs::canonical(home));
    const fs::path path = home / folder.name();
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Held: another open of it cannot take the lock.
    const int other = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);

    auto second = dm::PrivateFolder::create(home);
    ASSERT_TRUE(second);
    EXPECT_NE((*second)->name(), folder.name()) << "a held folder is not swept, and each run has its own";
    EXPECT_TRUE(fs::is_directory(path));
}

TEST(PrivateFolder, NameForm) {
    for (const char* name : {".qorva-pelmo-unfinished-0123456789ab", ".qorva-pelmo-unfinished-zzzzzzzzzzzz"})
        EXPECT_TRUE(dm::is_private_folder_name(name)) << name;
    for (const char* name : {".qorva-pelmo-unfinished-0123456789aB", ".qorva-pelmo-unfinished-0123456789a",
                             ".qorva-pelmo-unfinished-0123456789abc", "qorva-pelmo-unfinished-0123456789ab",
                             ".qorva-pelmo-unfinished-01234567-9ab", "settings.json.BAK001", ".qorva-pelmo-record", ""})
        EXPECT_FALSE(dm::is_private_folder_name(name)) << name;
}

// Whatever the run left in it, links and folders swapped for links included, the removal takes the
// folder and stops at its edge.
TEST(PrivateFolder, RemovalTakesTheFolderAndNothingOutside) {
    TempDir base;
    const fs::path home = base / "home", outside = base / "outside";
    write_file(outside / "victim.txt", "mine");
    write_file(outside / "sub/deep.txt", "mine");
    auto made = dm::PrivateFolder::create(home);
    ASSERT_TRUE(made);
    auto& folder = **made;
    const fs::path path = home / folder.name();
    write_file(path / "clip.f0.mp4.part", "part");
    write_file(path / "NA/clip.temp.mp4", "cut");
    write_file(path / "NA/deeper/x.m4a", "x");
    fs::create_directory_symlink(outside, path / "link-to-outside");
    fs::create_symlink(outside / "victim.txt", path / "link-to-victim");
    fs::create_symlink(base / "dangling", path / "dangling");
    ::mkfifo((path / "fifo").c_str(), 0600);
    // A sub-folder swapped for a link while the run goes on.
    fs::create_directory(path / "swapped");
    fs::remove(path / "swapped");
    fs::create_directory_symlink(outside / "sub", path / "swapped");
    write_file(path / std::string(dm::kRecordName), "\"x\"\n");

    const auto removed = folder.remove(dm::kRecordName);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(*removed, 8u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    EXPECT_EQ(read_file(outside / "victim.txt"), "mine");
    EXPECT_EQ(read_file(outside / "sub/deep.txt"), "mine");
    EXPECT_TRUE(fs::is_directory(home));
    // Once only: the end of the application and the run may both ask.
    const auto again = folder.remove();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);
}

// A template can make folders at any depth: all of them go, however deep.
TEST(PrivateFolder, RemovalReachesAnyDepth) {
    TempDir base;
    auto made = dm::PrivateFolder::create(base / "home");
    ASSERT_TRUE(made);
    auto& folder = **made;
    const fs::path path = base / "home" / folder.name();
    for (const int levels : {70, 3000}) {
        const int inner = deep_folders(path / ("t" + std::to_string(levels)), levels);
        ASSERT_GE(inner, 0);
        const int part = ::openat(inner, "clip.mp4.part", O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(part, 0);
        ::close(part);
        ::close(inner);
    }
    const auto removed = folder.remove();
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(*removed, 2u);
    EXPECT_FALSE(fs::exists(path));
}

// An entry that cannot be removed stops nothing: everything else goes, the answer is the first
// failure with its own reason, and the sweep still takes the other leftovers.
TEST(PrivateFolder, RemovalGoesOnPastWhatItCannotRemove) {
    TempDir base;
    const fs::path home = base / "home";
    const fs::path stuck_leftover = home / ".qorva-pelmo-unfinished-aaaaaaaaaaaa";
    const fs::path other_leftover = home / ".qorva-pelmo-unfinished-bbbbbbbbbbbb";
    write_file(stuck_leftover / "a/stuck", "x");
    write_file(stuck_leftover / "b/part", "x");
    write_file(other_leftover / "part", "x");
    const Immutable leftover_guard(stuck_leftover / "a/stuck");
    if (!leftover_guard.ok()) GTEST_SKIP() << "this file system has no immutable files";

    auto made = dm::PrivateFolder::create(home);
    ASSERT_TRUE(made);
    EXPECT_FALSE(fs::exists(other_leftover));
    EXPECT_TRUE(fs::exists(stuck_leftover / "a/stuck"));
    EXPECT_FALSE(fs::exists(stuck_leftover / "b"));

    auto& folder = **made;
    const fs::path path = home / folder.name();
    write_file(path / "a/part", "x");
    write_file(path / "m/stuck.mp4", "x");
    write_file(path / "m/z/part", "x");
    write_file(path / "z.part", "x");
    const Immutable guard(path / "m/stuck.mp4");
    ASSERT_TRUE(guard.ok());
    const auto removed = folder.remove();
    ASSERT_FALSE(removed);
    EXPECT_NE(removed.error().find("Operation not permitted"), std::string::npos) << removed.error();
    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(path)) left.push_back(entry.path().lexically_relative(path).string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"m", "m/stuck.mp4"}));
}

// The folder was renamed away and another of the same name put in its place: the removal empties
// what it made through its own descriptor and leaves the newcomer standing.
TEST(PrivateFolder, RemovalFollowsTheFolderItMadeNotTheName) {
    TempDir base;
    const fs::path home = base / "home";
    auto made = dm::PrivateFolder::create(home);
    ASSERT_TRUE(made);
    auto& folder = **made;
    const fs::path path = home / folder.name();
    write_file(path / "part", "p");
    fs::rename(path, base / "moved");
    write_file(path / "theirs.txt", "mine");
    ASSERT_TRUE(folder.remove());
    EXPECT_EQ(read_file(path / "theirs.txt"), "mine");
    EXPECT_TRUE(fs::is_empty(base / "moved"));
}

// At a start in a folder: leftovers of killed runs go, and only those.
TEST(PrivateFolder, LeftoversThatAreOursAndUnheldGo) {
    TempDir base;
    const fs::path home = base / "home", outside = base / "outside";
    write_file(outside / "victim.txt", "mine");
    const fs::path leftover = home / ".qorva-pelmo-unfinished-aaaaaaaaaaaa";
    write_file(leftover / "clip.mp3", "cut");
    write_file(leftover / "NA/clip.f1.m4a", "part");
    const fs::path held = home / ".qorva-pelmo-unfinished-bbbbbbbbbbbb";
    write_file(held / "clip.mp4.part", "part");
    const Held holder(held);
    // Named like ours but a link, a file, a FIFO (never waited on), or not quite our form: never touched.
    fs::create_directory_symlink(outside, home / ".qorva-pelmo-unfinished-cccccccccccc");
    write_file(home / ".qorva-pelmo-unfinished-dddddddddddd", "a file");
    ASSERT_EQ(::mkfifo((home / ".qorva-pelmo-unfinished-ffffffffffff").c_str(), 0600), 0);
    write_file(home / ".qorva-pelmo-unfinished-EEEEEEEEEEEE/keep.txt", "mine");
    write_file(home / "Xy7Qz2/keep.txt", "mine");
    write_file(home / "song.mp3", "mine");

    auto made = dm::PrivateFolder::create(home);
    ASSERT_TRUE(made);
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_TRUE(fs::is_regular_file(held / "clip.mp4.part"));
    EXPECT_TRUE(fs::is_symlink(home / ".qorva-pelmo-unfinished-cccccccccccc"));
    EXPECT_EQ(read_file(outside / "victim.txt"), "mine");
    EXPECT_EQ(read_file(home / ".qorva-pelmo-unfinished-dddddddddddd"), "a file");
    EXPECT_EQ(read_file(home / ".qorva-pelmo-unfinished-EEEEEEEEEEEE/keep.txt"), "mine");
    EXPECT_EQ(read_file(home / "Xy7Qz2/keep.txt"), "mine");
    EXPECT_EQ(read_file(home / "song.mp3"), "mine");
    EXPECT_EQ(fs::status(home / ".qorva-pelmo-unfinished-ffffffffffff").type(), fs::file_type::fifo);
    // The new one, the held one and the six that are not ours.
    EXPECT_EQ(entries(home), 8u);
}

// The finished file goes out at its relative path, with the folders it needs, and never over an
// entry of that name: it takes the first free name instead.
TEST(PrivateFolder, MoveOutNeverReplaces) {
    TempDir base;
    const fs::path home = base / "home";
    auto made = dm::PrivateFolder::create(home);
    ASSERT_TRUE(made);
    auto& folder = **made;
    const fs::path path = home / folder.name();
    const std::string long_stem(250, 'x');
    // A stem of two-byte characters whose cut would fall inside one.
    std::string wide_stem;
    for (int i = 0; i < 125; ++i) wide_stem += "\xc3\xa9";
    write_file(home / (wide_stem + ".mp4"), "theirs");
    write_file(home / "NA/clip (1).mp4", "theirs");
    write_file(home / "NA/clip.mp4", "theirs");
    fs::create_directories(home / "dir.mp4");
    ::mkfifo((home / "fifo.mp3").c_str(), 0600);
    fs::create_symlink(base / "nowhere", home / "dangling.m4a");
    write_file(home / (long_stem + ".mp3"), "theirs");
    struct Case {
        fs::path relative;
        fs::path expected;  // in home
    };
    const std::vector<Case> cases = {
        {"plain.mp3", "plain.mp3"},
        {"NA/clip.mp4", "NA/clip (2).mp4"},
        {"new/sub/deep.m4a", "new/sub/deep.m4a"},
        // Taken by a folder, a FIFO, a link that leads nowhere: none of them is replaced or followed.
        {"dir.mp4", "dir (1).mp4"},
        {"fifo.mp3", "fifo (1).mp3"},
        {"dangling.m4a", "dangling (1).m4a"},
        // The number fits within a name's 255 bytes, cut between characters.
        {long_stem + ".mp3", long_stem.substr(0, 255 - 8) + " (1).mp3"},
        {wide_stem + ".mp4", wide_stem.substr(0, 246) + " (1).mp4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relative.string());
        write_file(path / c.relative, "ours " + c.relative.string());
        const auto moved = folder.move_out(c.relative);
        ASSERT_TRUE(moved) << moved.error();
        EXPECT_EQ(moved->path, fs::canonical(home) / c.expected);
        EXPECT_EQ(moved->reason, "");
        EXPECT_EQ(read_file(home / c.expected), "ours " + c.relative.string());
        EXPECT_FALSE(fs::exists(fs::symlink_status(path / c.relative)));
    }
    EXPECT_EQ(read_file(home / "NA/clip.mp4"), "theirs");
    EXPECT_EQ(read_file(home / "NA/clip (1).mp4"), "theirs");
    EXPECT_EQ(read_file(home / (long_stem + ".mp3")), "theirs");
    EXPECT_EQ(read_file(home / (wide_stem + ".mp4")), "theirs");
    EXPECT_TRUE(fs::is_symlink(home / "dangling.m4a"));
    EXPECT_FALSE(fs::exists(base / "nowhere"));
    EXPECT_EQ(fs::status(home / "fifo.mp3").type(), fs::file_type::fifo);

    // Only a regular file of ours goes out, never a link.
    fs::create_symlink(base / "outside.mp4", path / "link.mp4");
    write_file(base / "outside.mp4", "theirs");
    EXPECT_FALSE(folder.move_out("link.mp4"));
    EXPECT_FALSE(fs::exists(home / "link.mp4"));
}

// A move refused every descriptor (the limit of open files reached by other runs) keeps the
// finished file and its folder; the removal that follows the failed move, with room again, takes
// nothing.
TEST(PrivateFolder, AMoveAtTheLimitKeepsTheFile) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            TempDir base;
            const fs::path home = base / "home";
            auto made = dm::PrivateFolder::create(home);
            if (!made) std::_Exit(2);
            auto& folder = **made;
            write_file(home / folder.name() / "sub/clip.mp4", "ours");
            Result<dm::Moved> moved = make_error("not tried");
            {
                const HeldDescriptors held(128, 0);
                moved = folder.move_out("sub/clip.mp4");
            }
            (void)folder.remove(dm::kRecordName);
            if (moved) std::_Exit(3);
            if (moved.error().find("kept as") == std::string::npos) std::_Exit(4);
            std::optional<fs::path> kept;
            for (const auto& entry : fs::directory_iterator(home))
                if (fs::exists(entry.path() / "sub/clip.mp4")) kept = entry.path() / "sub/clip.mp4";
            if (!kept || read_file(*kept) != "ours") std::_Exit(5);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A run that finished while the process had no descriptor left: the look for its file fails, and
// the file stays where it is, also through the sweep of the next run. 0 when it does.
int look_at_the_limit() {
    // The fake says when it is ready beside the test's folders, outside its own.
    const Unconfined unconfined;
    TempDir base;
    const fs::path out = base / "out", tools = base / "tools";
    fs::create_directories(out);
    fs::create_directories(tools);
    auto& app = make_app(base / "data");
    // It tells when it has finished and waits for the limit to be reached before it ends. A process
    // that left its group holds its standard output, so no descriptor of the run is freed at its end.
    // Each loop also ends once the test's folder is gone, so a test that ends early leaves none.
    const auto wait_for = [&base](const fs::path& folder) {
        return "while [ -d '" + base.path().string() + "' ] && [ ! -d '" + folder.string() + "' ]; do sleep 0.01; done";
    };
    write_fake_ytdlp(tools, kPathsOfYtDlp + "finish clip.mp4 finished\nsetsid sh -c \"" + wait_for(base / "done") +
                                "\" </dev/null 2>/dev/null &\n: > '" + (base / "ready").string() + "'\n" +
                                wait_for(base / "go") + "\n");
    std::atomic<bool> cancel{false};
    const dm::DownloadRequest request{"t1", "https://x/watch?v=k", "mp3", "best", out.string(), "%(title)s.%(ext)s",
                                      tools.string()};
    Result<fs::path> outcome = make_error("not run");
    std::thread run([&] { outcome = dm::download_item(app, request, cancel); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(base / "ready") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    {
        // No new descriptor at all, whatever the run or GLib frees meanwhile: none is free below 3.
        rlimit given{};
        ::getrlimit(RLIMIT_NOFILE, &given);
        rlimit none = given;
        none.rlim_cur = 3;
        if (::setrlimit(RLIMIT_NOFILE, &none) != 0) return 6;
        // A folder, not a file: it takes no descriptor.
        fs::create_directory(base / "go");
        run.join();
        ::setrlimit(RLIMIT_NOFILE, &given);
    }
    fs::create_directory(base / "done");
    if (outcome) return 2;
    if (outcome.error().find("kept in") == std::string::npos) return 3;
    if (!dm::PrivateFolder::create(out)) return 4;
    // Kept where yt-dlp left it, deep in its working folder.
    for (const auto& entry : fs::recursive_directory_iterator(out))
        if (entry.path().filename() == "clip.mp4" && read_file(entry.path()) == "finished") return 0;
    return 5;
}

TEST(PrivateFolder, ALookAtTheLimitKeepsTheFinishedFile) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's runtime needs descriptors of its own, and this run leaves none";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(look_at_the_limit()), ::testing::ExitedWithCode(0), "");
}

// Two runs (two workers, two instances) finishing files of one name at the same moment, in a
// folder they make or through a user's link to a folder: each file is kept whole under a name of
// its own, whichever takes a name first.
TEST(PrivateFolder, RunsFinishingOneNameAtOnceKeepBoth) {
    TempDir base;
    const fs::path home = base / "home";
    fs::create_directories(base / "music");
    constexpr int kRounds = 50;
    auto one = dm::PrivateFolder::create(home);
    auto two = dm::PrivateFolder::create(home);
    ASSERT_TRUE(one && two);
    fs::create_directory_symlink(base / "music", home / "link");
    for (const std::string folder : {"sub", "link"}) {
        for (int round = 0; round < kRounds; ++round) {
            const std::string name = folder + "/clip " + std::to_string(round) + ".mp4";
            write_file(home / (*one)->name() / name, "one");
            write_file(home / (*two)->name() / name, "two");
            Result<dm::Moved> first = make_error(""), second = make_error("");
            std::thread a([&] { first = (*one)->move_out(name); });
            std::thread b([&] { second = (*two)->move_out(name); });
            a.join();
            b.join();
            ASSERT_TRUE(first && second);
            EXPECT_NE(first->path, second->path);
            EXPECT_EQ(read_file(first->path), "one");
            EXPECT_EQ(read_file(second->path), "two");
            if (folder == "link") {
                EXPECT_EQ(first->path.parent_path(), fs::canonical(base / "music"));
            }
        }
    }
    EXPECT_TRUE(fs::is_symlink(home / "link"));
}

// Sets the move hook while it lives.
class MoveHook {
public:
    explicit MoveHook(dm::MoveHook hook) { dm::set_move_hook(std::move(hook)); }
    ~MoveHook() { dm::set_move_hook({}); }
    MoveHook(const MoveHook&) = delete;
    MoveHook& operator=(const MoveHook&) = delete;
};

// A new private folder in `home` that holds a finished file "ours" at `relative`.
std::shared_ptr<dm::PrivateFolder> folder_with(const fs::path& home, const fs::path& relative) {
    auto made = dm::PrivateFolder::create(home);
    EXPECT_TRUE(made) << made.error();
    if (!made) return nullptr;
    write_file(home / (*made)->name() / relative, "ours");
    return *made;
}

// The entries below `folder`, at every depth; none when it is not there.
std::vector<fs::path> all_entries(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        found.push_back(it->path());
    std::sort(found.begin(), found.end());
    return found;
}

// The template's folders in home are reached as the system reaches them; where the file cannot go
// to its place it is kept in home itself under a free name, and no sweep can take it there.
TEST(PrivateFolder, AFinishedFileIsKeptWhereverItsPlaceIs) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& base, const fs::path& home)> before;
        fs::path relative;  // in the private folder
        fs::path expected;  // below base, where the file goes
        std::string reason; // in the reason it is not at its place; "" when it is
        bool refuse_place = false;  // the rename to its place fails with EXDEV, as to another file system
    };
    const auto link = [](const char* at, const char* to) {
        return [=](const fs::path& base, const fs::path& home) {
            fs::create_directories((home / at).parent_path());
            fs::create_symlink(fs::path(to).is_absolute() ? fs::path(to) : base / to, home / at);
        };
    };
    const std::vector<Case> cases = {
        {"a link to a folder", [&](const fs::path& base, const fs::path& home) {
             fs::create_directories(base / "music/NA");
             link("NA", "music/NA")(base, home);
         }, "NA/clip.mp4", "music/NA/clip.mp4", ""},
        {"a deeper link", [&](const fs::path& base, const fs::path& home) {
             fs::create_directories(base / "music/clip");
             link("NA/clip", "music/clip")(base, home);
         }, "NA/clip/a.mp4", "music/clip/a.mp4", ""},
        {"a user's file", [](const fs::path&, const fs::path& home) { write_file(home / "NA", "mine"); },
         "NA/clip.mp4", "home/clip.mp4", "Not a directory"},
        {"a link to a file", [&](const fs::path& base, const fs::path& home) {
             write_file(base / "file", "mine");
             link("NA", "file")(base, home);
         }, "NA/clip.mp4", "home/clip.mp4", "Not a directory"},
        {"a link to itself", link("NA", "home/NA"), "NA/clip.mp4", "home/clip.mp4", "Too many levels of symbolic links"},
        {"a link to nothing", link("NA", "unmounted/NA"), "NA/clip.mp4", "home/clip.mp4", "No such file or directory"},
        // One held by a running download in home, one elsewhere.
        {"a link into a folder of the private form", [&](const fs::path& base, const fs::path& home) {
             fs::create_directories(home / ".qorva-pelmo-unfinished-aaaaaaaaaaaa/NA");
             link("NA", "home/.qorva-pelmo-unfinished-aaaaaaaaaaaa/NA")(base, home);
         }, "NA/clip.mp4", "home/clip.mp4", "unfinished downloads"},
        {"a link out into a folder of the private form", [&](const fs::path& base, const fs::path& home) {
             fs::create_directories(base / "other/.qorva-pelmo-unfinished-aaaaaaaaaaaa/NA");
             link("NA", "other/.qorva-pelmo-unfinished-aaaaaaaaaaaa/NA")(base, home);
         }, "NA/clip.mp4", "home/clip.mp4", "unfinished downloads"},
        // Nothing is made in it on the way either.
        {"a link to a folder of the private form, deeper", [&](const fs::path& base, const fs::path& home) {
             fs::create_directories(home / ".qorva-pelmo-unfinished-aaaaaaaaaaaa");
             link("NA", "home/.qorva-pelmo-unfinished-aaaaaaaaaaaa")(base, home);
         }, "NA/sub/clip.mp4", "home/clip.mp4", "unfinished downloads"},
        // Neither is opened as a folder, so neither can block the move.
        {"a FIFO", [](const fs::path&, const fs::path& home) { ASSERT_EQ(::mkfifo((home / "NA").c_str(), 0600), 0); },
         "NA/clip.mp4", "home/clip.mp4", "Not a directory"},
        {"a link to a device", link("NA", "/dev/null"), "NA/clip.mp4", "home/clip.mp4", "Not a directory"},
        {"a name taken in home too", [](const fs::path&, const fs::path& home) {
             write_file(home / "NA", "mine");
             write_file(home / "clip.mp4", "mine");
         }, "NA/clip.mp4", "home/clip (1).mp4", "Not a directory"},
        {"another file system", [](const fs::path&, const fs::path&) {}, "NA/clip.mp4", "home/clip.mp4",
         "Invalid cross-device link", true},
        // A site's name of the private form is saved under another one.
        {"a folder named as a private one", [](const fs::path&, const fs::path&) {},
         ".qorva-pelmo-unfinished-abcdefghijkl/clip.mp4", "home/_qorva-pelmo-unfinished-abcdefghijkl/clip.mp4", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir base;
        const fs::path home = base / "home";
        fs::create_directories(home);
        c.before(base.path(), home);
        std::vector<std::pair<fs::path, std::string>> before;
        for (const auto& entry : fs::recursive_directory_iterator(base.path()))
            if (fs::is_regular_file(entry.symlink_status())) before.emplace_back(entry.path(), read_file(entry.path()));
        std::optional<Held> running;
        if (fs::exists(home / ".qorva-pelmo-unfinished-aaaaaaaaaaaa")) running.emplace(home / ".qorva-pelmo-unfinished-aaaaaaaaaaaa");
        const auto held_before = all_entries(home / ".qorva-pelmo-unfinished-aaaaaaaaaaaa");
        const auto made = folder_with(home, c.relative);
        ASSERT_TRUE(made);
        auto& folder = *made;
        const MoveHook refuse([&](const fs::path& to) { return c.refuse_place && to != home ? EXDEV : 0; });
        const auto moved = folder.move_out(c.relative);
        ASSERT_TRUE(moved) << moved.error();
        EXPECT_EQ(moved->path, fs::canonical(base.path()) / c.expected);
        EXPECT_EQ(read_file(moved->path), "ours");
        if (c.reason.empty()) EXPECT_EQ(moved->reason, "");
        else EXPECT_NE(moved->reason.find(c.reason), std::string::npos) << moved->reason;
        for (const auto& [file, content] : before) EXPECT_EQ(read_file(file), content) << file;
        EXPECT_FALSE(fs::exists(base / "unmounted"));
        if (running) {
            EXPECT_EQ(all_entries(home / ".qorva-pelmo-unfinished-aaaaaaaaaaaa"), held_before);
        }
        // The next download's sweep in home leaves it where it is.
        ASSERT_TRUE(folder.remove());
        ASSERT_TRUE(dm::PrivateFolder::create(home));
        EXPECT_EQ(read_file(moved->path), "ours");
    }
}

// A folder whose path the system cannot give (over 4,096 bytes) may be one of the private form: a
// user's link that leads there is no place, and the file goes to home itself. Nothing is made there.
TEST(PrivateFolder, AFolderTheSystemCannotNameIsNoPlace) {
    TempDir base;
    const fs::path home = base / "home";
    fs::create_directories(home);
    // deep/d/…/d (2,100 of them)/.qorva-pelmo-unfinished-aaaaaaaaaaaa, reached through a link at
    // the 1,000th "d" to the rest: each link is short enough, the whole path is not.
    const int middle = deep_folders(base / "deep", 1000);
    ASSERT_GE(middle, 0);
    int inner = ::fcntl(middle, F_DUPFD_CLOEXEC, 0);
    std::string rest;
    for (int i = 0; i < 1100 && inner >= 0; ++i) {
        ASSERT_EQ(::mkdirat(inner, "d", 0700), 0);
        const int next = ::openat(inner, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(inner);
        inner = next;
        rest += "d/";
    }
    ASSERT_GE(inner, 0);
    const std::string leftover = ".qorva-pelmo-unfinished-aaaaaaaaaaaa";
    ASSERT_EQ(::mkdirat(inner, leftover.c_str(), 0700), 0);
    ASSERT_EQ(::symlinkat((rest + leftover).c_str(), middle, "jump"), 0);
    fs::path at_middle = base / "deep";
    for (int i = 0; i < 1000; ++i) at_middle /= "d";
    fs::create_symlink(at_middle / "jump", home / "NA");

    const auto made = folder_with(home, "NA/clip.mp4");
    ASSERT_TRUE(made);
    const auto moved = made->move_out("NA/clip.mp4");
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(moved->path, fs::canonical(home) / "clip.mp4");
    EXPECT_NE(moved->reason.find("the system cannot name the folder"), std::string::npos) << moved->reason;
    EXPECT_EQ(read_file(moved->path), "ours");
    const int target = ::openat(inner, leftover.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(target, 0);
    const auto names = files::entry_names(target);
    ASSERT_TRUE(names);
    EXPECT_TRUE(names->empty());
    ::close(target);
    ::close(inner);
    ::close(middle);
    // The deep tree goes through descriptors: its paths are too long for a removal by name.
    const int deep = ::open((base / "deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_TRUE(files::remove_contents(deep));
    ::close(deep);
}

// When the file cannot go to home either, the private folder is kept out of the private form with
// the file in it, and the error says where: no removal, no later sweep takes it.
TEST(PrivateFolder, AFileThatCannotGoOutIsKept) {
    TempDir base;
    const fs::path home = base / "home";
    const auto made = folder_with(home, "NA/clip.mp4");
    ASSERT_TRUE(made);
    auto& folder = *made;
    const MoveHook refuse([](const fs::path&) { return EACCES; });
    const auto moved = folder.move_out("NA/clip.mp4");
    ASSERT_FALSE(moved);
    const fs::path kept = fs::canonical(home) / ("_" + folder.name().substr(1)) / "NA/clip.mp4";
    EXPECT_EQ(moved.error(), "Permission denied (os error 13); nor into " + paths::quoted(home) +
                                 ": Permission denied (os error 13); the finished file is kept as " + paths::quoted(kept));
    ASSERT_TRUE(folder.remove());
    ASSERT_TRUE(dm::PrivateFolder::create(home));
    EXPECT_EQ(read_file(kept), "ours");
}

// Out of descriptors when the move opens the file's folder: the move fails with an error, and the
// folder with the finished file is kept, not removed after it.
TEST(PrivateFolder, AMoveOutOfDescriptorsKeepsTheFile) {
    TempDir base;
    const fs::path home = base / "home";
    const auto made = folder_with(home, "top/w/clip.mp4");
    ASSERT_TRUE(made);
    auto& folder = *made;
    // The lowest free descriptor becomes the limit: every new one is refused.
    const int lowest = ::dup(0);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const auto moved = folder.move_out("top/w/clip.mp4");
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    ASSERT_FALSE(moved);
    const fs::path kept = fs::canonical(home) / ("_" + folder.name().substr(1)) / "top/w/clip.mp4";
    EXPECT_EQ(moved.error(), "Too many open files (os error 24); the finished file is kept as " + paths::quoted(kept));
    (void)folder.remove();
    ASSERT_TRUE(dm::PrivateFolder::create(home));
    EXPECT_EQ(read_file(kept), "ours");
}

// The file's path names its folder as the system does when it is moved: a renamed download folder
// by its new name.
TEST(PrivateFolder, TheMovedFileIsNamedAsItsFolderIsNow) {
    TempDir base;
    const auto made = folder_with(base / "old", "NA/clip.mp4");
    ASSERT_TRUE(made);
    auto& folder = *made;
    fs::rename(base / "old", base / "new");
    const auto moved = folder.move_out("NA/clip.mp4");
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(moved->path, fs::canonical(base / "new") / "NA/clip.mp4");
    EXPECT_EQ(read_file(moved->path), "ours");
}

// A move and the removal of the folder exclude each other: a removal asked for during a move
// waits for it, or is not made at all; the moved file is never taken.
TEST(PrivateFolder, NoRemovalDuringAMove) {
    TempDir base;
    const fs::path home = base / "home";
    const auto made = folder_with(home, "clip.mp4");
    ASSERT_TRUE(made);
    auto& folder = *made;
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, released = false;
    const MoveHook hold([&](const fs::path&) {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        return 0;
    });
    Result<dm::Moved> moved = make_error("");
    std::thread mover([&] { moved = folder.move_out("clip.mp4"); });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
    }
    EXPECT_FALSE(folder.remove_unless_moving({}, {}));
    // Out of the private form meanwhile, in case the process ends before the move does.
    const fs::path aside = home / ("_" + folder.name().substr(1));
    EXPECT_TRUE(fs::is_directory(aside));
    EXPECT_FALSE(fs::exists(home / folder.name()));
    std::thread remover([&] { (void)folder.remove(); });
    {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    mover.join();
    remover.join();
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(read_file(home / "clip.mp4"), "ours");
    EXPECT_FALSE(fs::exists(home / folder.name()));
    EXPECT_FALSE(fs::exists(aside));
}

// The quit's removal and a move that begins at the same moment: the removal never waits for the
// move, and the finished file is moved out whole or was removed with the folder before the move began.
TEST(PrivateFolder, TheQuitsRemovalNeverWaitsForAMove) {
    TempDir base;
    const fs::path home = base / "home";
    std::atomic<bool> removal_returned{false}, waited{false};
    const MoveHook hold([&](const fs::path&) {
        // The move ends only once the removal has answered.
        if (!eventually([&] { return removal_returned.load(); }, std::chrono::seconds(10))) waited = true;
        return 0;
    });
    for (int round = 0; round < 500 && !waited; ++round) {
        const auto folder = folder_with(home, "clip.mp4");
        ASSERT_TRUE(folder);
        removal_returned = false;
        std::atomic<bool> go{false};
        Result<dm::Moved> moved = make_error("");
        std::thread mover([&] {
            while (!go) std::this_thread::yield();
            moved = folder->move_out("clip.mp4");
        });
        go = true;
        const auto removed = folder->remove_unless_moving({}, {});
        removal_returned = true;
        mover.join();
        if (moved) {
            EXPECT_FALSE(removed && *removed && **removed > 0) << "a removal took the finished file";
            EXPECT_EQ(read_file(home / "clip.mp4"), "ours");
            fs::remove(home / "clip.mp4");
        }
        (void)folder->remove();
    }
    EXPECT_FALSE(waited) << "the removal waited for the move";
}

// A download folder that is a link to nothing (a drive not mounted) is named as such, and nothing
// is made where it leads.
TEST(PrivateFolder, ADownloadFolderThatLeadsNowhere) {
    TempDir base;
    fs::create_symlink(base / "unmounted/dl", base / "dl");
    for (const fs::path& home : {base / "dl", base / "dl/sub"}) {
        SCOPED_TRACE(home.string());
        const auto made = dm::PrivateFolder::create(home);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error(), paths::quoted(base / "dl") + " is a link to a folder that does not exist");
        EXPECT_FALSE(fs::exists(base / "unmounted"));
    }
}

// The record is read only as a regular file of the folder and only up to its bound: a FIFO is not
// waited on, a link is not followed, a file past the bound is not read.
TEST(PrivateFolder, ReadTakesOnlyABoundedRegularFile) {
    TempDir base;
    auto made = dm::PrivateFolder::create(base / "home");
    ASSERT_TRUE(made);
    auto& folder = **made;
    const fs::path path = base / "home" / folder.name();
    write_file(path / "small", "\"/d/a.mp4\"\n");
    write_file(path / "large", std::string(4096 + 1, 'x'));
    write_file(base / "elsewhere", "\"/d/b.mp4\"\n");
    fs::create_symlink(base / "elsewhere", path / "link");
    ASSERT_EQ(::mkfifo((path / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(folder.read("small", 4096), "\"/d/a.mp4\"\n");
    EXPECT_EQ(folder.read("large", 4096), std::nullopt);
    EXPECT_EQ(folder.read("link", 4096), std::nullopt);
    EXPECT_EQ(folder.read("fifo", 4096), std::nullopt);
    EXPECT_EQ(folder.read("missing", 4096), std::nullopt);
}

// A leftover of a killed run whose record names its finished file: the sweep moves the file out as
// the run would have, then removes the rest. A record that is not a bounded regular file, or that
// names anything but a regular file inside the leftover, is no record: the leftover goes whole,
// and nothing outside it changes.
TEST(PrivateFolder, ALeftoversRecordedFileGoesOutBeforeTheSweep) {
    const std::string name = ".qorva-pelmo-unfinished-aaaaaaaaaaaa";
    // The working folder of a template with one folder ("NA/clip.mp4").
    const fs::path working = ".qorva-pelmo-working-3/w/w";
    struct Case {
        const char* name;
        // Makes the leftover's record and what it names; `real` is the leftover as the system names it.
        std::function<void(const fs::path& home, const fs::path& real)> make;
        std::vector<std::pair<std::string, std::string>> after;  // files and links of base, with content or target
    };
    const auto record = [](const fs::path& folder, const std::string& line) {
        write_file(folder / ".qorva-pelmo-record", line + "\n");
    };
    const auto finished = [&](const fs::path& home, const fs::path& relative = "NA/clip.mp4") {
        write_file(home / name / working / relative, "finished");
        write_file(home / name / working / "NA/clip.f1.m4a", "part");
    };
    const std::vector<Case> cases = {
        {"to its place",
         [&](const fs::path& home, const fs::path& real) {
             finished(home);
             record(home / name, json::quote((real / working / "NA/clip.mp4").string()));
         },
         {{"home/NA/clip.mp4", "finished"}, {"outside/victim.mp4", "mine"}}},
        {"a relative record",
         [&](const fs::path& home, const fs::path&) {
             finished(home);
             record(home / name, "\"NA/clip.mp4\"");
         },
         {{"home/NA/clip.mp4", "finished"}, {"outside/victim.mp4", "mine"}}},
        // yt-dlp named it by the home folder's name before a rename.
        {"home renamed since",
         [&](const fs::path& home, const fs::path&) {
             finished(home);
             record(home / name, json::quote((home.parent_path() / "old-home" / name / working / "NA/clip.mp4").string()));
         },
         {{"home/NA/clip.mp4", "finished"}, {"outside/victim.mp4", "mine"}}},
        {"its place a user's file: home itself",
         [&](const fs::path& home, const fs::path&) {
             finished(home);
             write_file(home / "NA", "mine");
             record(home / name, "\"NA/clip.mp4\"");
         },
         {{"home/NA", "mine"}, {"home/clip.mp4", "finished"}, {"outside/victim.mp4", "mine"}}},
        {"above the working folder: home itself",
         [&](const fs::path& home, const fs::path&) {
             write_file(home / name / ".qorva-pelmo-working-3/clip.mp4", "finished");
             record(home / name, "\"../../clip.mp4\"");
         },
         {{"home/clip.mp4", "finished"}, {"outside/victim.mp4", "mine"}}},
        {"the last of several lines",
         [&](const fs::path& home, const fs::path&) {
             finished(home);
             write_file(home / name / working / "NA/first.mp4", "first");
             record(home / name, "\"NA/first.mp4\"\n\"NA/clip.mp4\"");
         },
         {{"home/NA/clip.mp4", "finished"}, {"outside/victim.mp4", "mine"}}},
        {"a record that is a link",
         [&](const fs::path& home, const fs::path& real) {
             finished(home);
             write_file(home.parent_path() / "outside/record", json::quote((real / working / "NA/clip.mp4").string()) + "\n");
             fs::create_symlink(home.parent_path() / "outside/record", home / name / ".qorva-pelmo-record");
         },
         {{"outside/record", ""}, {"outside/victim.mp4", "mine"}}},
        {"a record that is a FIFO",
         [&](const fs::path& home, const fs::path&) {
             finished(home);
             ASSERT_EQ(::mkfifo((home / name / ".qorva-pelmo-record").c_str(), 0600), 0);
         },
         {{"outside/victim.mp4", "mine"}}},
        {"a record past its bound",
         [&](const fs::path& home, const fs::path&) {
             finished(home);
             std::string lines;
             while (lines.size() <= dm::kRecordLimit) lines += "\"NA/clip.mp4\"\n";
             write_file(home / name / ".qorva-pelmo-record", lines);
         },
         {{"outside/victim.mp4", "mine"}}},
        {"naming a link",
         [&](const fs::path& home, const fs::path&) {
             fs::create_directories(home / name / working / "NA");
             fs::create_symlink(home.parent_path() / "outside/victim.mp4", home / name / working / "NA/clip.mp4");
             record(home / name, "\"NA/clip.mp4\"");
         },
         {{"outside/victim.mp4", "mine"}}},
        {"naming a FIFO",
         [&](const fs::path& home, const fs::path&) {
             fs::create_directories(home / name / working / "NA");
             ASSERT_EQ(::mkfifo((home / name / working / "NA/clip.mp4").c_str(), 0600), 0);
             record(home / name, "\"NA/clip.mp4\"");
         },
         {{"outside/victim.mp4", "mine"}}},
        {"naming a folder",
         [&](const fs::path& home, const fs::path&) {
             write_file(home / name / working / "NA/clip.mp4/inner", "x");
             record(home / name, "\"NA/clip.mp4\"");
         },
         {{"outside/victim.mp4", "mine"}}},
        {"naming the record",
         [&](const fs::path& home, const fs::path&) {
             finished(home);
             record(home / name, "\"../../../.qorva-pelmo-record\"");
         },
         {{"outside/victim.mp4", "mine"}}},
        {"climbing out of the leftover",
         [&](const fs::path& home, const fs::path& real) {
             finished(home);
             record(home / name, json::quote((real / working / "../../../../../outside/victim.mp4").string()));
         },
         {{"outside/victim.mp4", "mine"}}},
        {"climbing out by a relative record",
         [&](const fs::path& home, const fs::path&) {
             finished(home);
             record(home / name, "\"../../../../../outside/victim.mp4\"");
         },
         {{"outside/victim.mp4", "mine"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir temp;
        const fs::path base = temp.path(), home = base / "home";
        write_file(base / "outside/victim.mp4", "mine");
        fs::create_directories(home / name);
        c.make(home, fs::canonical(home / name));
        if (HasFatalFailure()) return;
        auto made = dm::PrivateFolder::create(home);
        ASSERT_TRUE(made) << made.error();
        std::vector<std::pair<std::string, std::string>> after;
        for (const auto& entry : all_entries(base)) {
            const std::string relative = entry.lexically_relative(base).string();
            if (fs::is_symlink(entry)) after.emplace_back(relative, "-> " + fs::read_symlink(entry).string());
            else if (fs::is_regular_file(entry)) after.emplace_back(relative, read_file(entry));
        }
        auto expected = c.after;
        std::sort(expected.begin(), expected.end());
        // The record a link led to stays as it was.
        for (auto& [path, content] : expected)
            if (path == "outside/record") content = read_file(base / "outside/record");
        EXPECT_EQ(after, expected);
        EXPECT_FALSE(fs::exists(fs::symlink_status(home / name)));
    }
}

}  // namespace
}  // namespace pelmo::testing
