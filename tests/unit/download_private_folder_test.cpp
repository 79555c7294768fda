// A download's private folder: made ours and held while it lives, removed with all it holds and
// nothing else, and its leftovers removed only when they are ours and unheld.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "download_support.hpp"
#include "services/download_manager.hpp"
#include "services/download_private_folder.hpp"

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

// A finished file that yt-dlp could not move because the name was taken in home meanwhile.
TEST(PrivateFolder, KeepMovesAFileOutUnderAFreeName) {
    TempDir base;
    const fs::path home = base / "home";
    auto made = dm::PrivateFolder::create(home);
    ASSERT_TRUE(made);
    auto& folder = **made;
    const fs::path path = home / folder.name();
    write_file(path / "NA/clip.mp4", "ours");
    write_file(home / "NA/clip.mp4", "theirs");
    write_file(home / "NA/clip (1).mp4", "theirs");
    const auto kept = folder.keep("NA/clip.mp4");
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(*kept, home / "NA/clip (2).mp4");
    EXPECT_EQ(read_file(*kept), "ours");
    EXPECT_EQ(read_file(home / "NA/clip.mp4"), "theirs");
    EXPECT_EQ(read_file(home / "NA/clip (1).mp4"), "theirs");

    // A home sub-folder swapped for a link is not followed.
    write_file(path / "L/x.mp4", "ours");
    fs::create_directory_symlink(base / "elsewhere", home / "L");
    fs::create_directories(base / "elsewhere");
    EXPECT_FALSE(folder.keep("L/x.mp4"));
    EXPECT_TRUE(fs::is_empty(base / "elsewhere"));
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

}  // namespace
}  // namespace pelmo::testing
