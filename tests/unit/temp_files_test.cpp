// Temporary files beside their final name: unnamed until the commit where the file system allows
// it, else named and, when their writer was killed, removed by the start-up clean-up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "test_support.hpp"
#include "utils/files.hpp"
#include "utils/temp_names.hpp"
#include "utils/temp_leftovers.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pelmo;
using pelmo::testing::read_file;
using pelmo::testing::TempDir;
using pelmo::testing::write_file;

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

class TempFiles : public ::testing::TestWithParam<bool> {
protected:
    pelmo::testing::NamedTempFiles mode{GetParam()};
    TempDir tmp;
};

// While it is written, the file has a name only where it must; committed, only the final name
// stays; abandoned, nothing does. A link at the final name is replaced, its target untouched.
TEST_P(TempFiles, NameOnlyAtTheCommitWherePossible) {
    const bool named = GetParam();
    write_file(tmp / "users", "mine");
    fs::create_symlink(tmp / "users", tmp / "tool");
    {
        auto file = files::TempFile::create(tmp / "tool", 0755, files::ModeRule::exact);
        ASSERT_TRUE(file) << file.error();
        ASSERT_TRUE(file->write("new content"));
        const auto names = names_in(tmp.path());
        ASSERT_EQ(names.size(), named ? 3u : 2u);
        if (named) {
            std::string temp;
            for (const auto& name : names)
                if (name != "users" && name != "tool") temp = name;
            EXPECT_TRUE(files::is_temp_name(temp, "tool")) << temp;
        }
        ASSERT_TRUE(file->commit());
    }
    EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"users", "tool"}));
    EXPECT_FALSE(fs::is_symlink(tmp / "tool"));
    EXPECT_EQ(read_file(tmp / "tool"), "new content");
    EXPECT_EQ(fs::status(tmp / "tool").permissions(), fs::perms(0755));
    EXPECT_EQ(read_file(tmp / "users"), "mine");
    {
        auto file = files::TempFile::create(tmp / "tool", 0644, files::ModeRule::less_umask);
        ASSERT_TRUE(file) << file.error();
        ASSERT_TRUE(file->write("abandoned"));
    }
    EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"users", "tool"}));
    EXPECT_EQ(read_file(tmp / "tool"), "new content");
}

INSTANTIATE_TEST_SUITE_P(Ways, TempFiles, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "named" : "unnamed"); });

TEST(TempNames, OwnFormOnly) {
    for (int i = 0; i < 200; ++i) {
        const std::string name = files::temp_name("ffmpeg");
        EXPECT_TRUE(files::is_temp_name(name, "ffmpeg")) << name;
        EXPECT_TRUE(files::is_any_temp_name(name)) << name;
        EXPECT_FALSE(files::is_temp_name(name, "ffmpe")) << name;
        EXPECT_FALSE(files::is_temp_name(name, "")) << name;
    }
    // A final name too long to keep whole is cut; the name still fits a folder and is known.
    const std::string long_name(300, 'a');
    const std::string cut = files::temp_name(long_name);
    EXPECT_EQ(cut.size(), 255u);
    EXPECT_TRUE(files::is_temp_name(cut, long_name));

    const struct {
        const char* entry;
        const char* final_name;
        bool ours;
    } cases[] = {
        {".config.json.pelmo-tmp-aB3xYz9Q", "config.json", true},
        {".config.json.pelmo-tmp-abcdefgh", "config.json", true},
        {".config.json.pelmo-tmp-aB3xYz9", "config.json", false},
        {".config.json.pelmo-tmp-aB3xYz9QQ", "config.json", false},
        {".config.json.pelmo-tmp-aB3-Yz9Q", "config.json", false},
        {"config.json.pelmo-tmp-aB3xYz9Q", "config.json", false},
        {".config.json.pelmo-tmp-aB3xYz9Q", "notes.txt", false},
        {".notes.txt.pelmo-tmp-aB3xYz9Q", "config.json", false},
        // No final name, or a folder's: never any name.
        {".config.json.pelmo-tmp-aB3xYz9Q", "", false},
        {"..pelmo-tmp-aB3xYz9Q", ".", false},
        {"...pelmo-tmp-aB3xYz9Q", "..", false},
        // Users' backups and other programs' temporary files.
        {"config.json.aB3xYz", "config.json", false},
        {"config.json.BAK001", "config.json", false},
        {"config.json.Ver2OK", "config.json", false},
        {"settings.json.BAK001", "settings.json", false},
        {"settings.json.Copy01", "settings.json", false},
        {"settings.json.2024Q1", "settings.json", false},
        {"settings.json.V2beta", "settings.json", false},
        {"settings.json.OLD123", "settings.json", false},
        {"settings.json.AB12CD", "settings.json", false},
        {"settings.json.Xy7Qz2", "settings.json", false},
        {".settings.json.swp", "settings.json", false},
        {"notes.txt.X1Y2Z3", "", false},
        {"report.2024Q1", "", false},
        {".aB3xYz", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(files::is_temp_name(c.entry, c.final_name), c.ours) << c.entry << " of " << c.final_name;
        if (std::string_view(c.entry).find("pelmo-tmp") == std::string_view::npos) {
            EXPECT_FALSE(files::is_any_temp_name(c.entry)) << c.entry;
        }
    }
    EXPECT_FALSE(files::is_any_temp_name("..pelmo-tmp-aB3xYz9Q"));
}

// What a killed writer leaves is removed; a live writer's file, a file another program locks, what
// is not of our form and what is not a regular file stay.
TEST(TempLeftovers, OnlyUnheldFilesOfOurForm) {
    TempDir tmp;
    const std::string cut_ffmpeg = files::temp_name("ffmpeg"), cut_status = files::temp_name("tools.json");
    write_file(tmp / cut_ffmpeg, "cut copy");
    write_file(tmp / cut_status, "{");
    const std::set<std::string> users{"config.json.backup", "ffmpeg.Ab3dEf", "config.json.BAK001", "notes.txt"};
    for (const auto& name : users) write_file(tmp / name, "the user's");
    const std::string fifo = files::temp_name("ffmpeg"), link = files::temp_name("ffmpeg"),
                      folder = files::temp_name("ffmpeg"), locked = files::temp_name("ffmpeg");
    ASSERT_EQ(::mkfifo((tmp / fifo).c_str(), 0600), 0);
    fs::create_symlink(tmp / "notes.txt", tmp / link);
    fs::create_directory(tmp / folder);
    write_file(tmp / locked, "another program's");
    const int lock_fd = ::open((tmp / locked).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock_fd, 0);
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(lock_fd, F_SETLK, &range), 0);

    pelmo::testing::NamedTempFiles named;
    auto live = files::TempFile::create(tmp / "yt-dlp", 0755, files::ModeRule::less_umask);
    ASSERT_TRUE(live) << live.error();
    ASSERT_TRUE(live->write("in progress"));
    std::string live_name;
    for (const auto& name : names_in(tmp.path()))
        if (files::is_temp_name(name, "yt-dlp")) live_name = name;
    ASSERT_FALSE(live_name.empty());

    // No final name is no wildcard.
    for (const char* odd : {"", ".", ".."}) EXPECT_EQ(files::remove_leftovers(tmp.path(), odd), 0) << odd;
    EXPECT_EQ(files::remove_leftovers(tmp.path(), "config.json"), 0);
    EXPECT_EQ(files::remove_all_leftovers(tmp.path()), 2);
    std::set<std::string> stay = users;
    stay.insert({fifo, link, folder, locked, live_name});
    EXPECT_EQ(names_in(tmp.path()), stay);
    EXPECT_EQ(read_file(tmp / "notes.txt"), "the user's");
    EXPECT_EQ(read_file(tmp / locked), "another program's");
    ::close(lock_fd);
    ASSERT_TRUE(live->commit());
    EXPECT_EQ(read_file(tmp / "yt-dlp"), "in progress");

    // For one final name, only its own.
    const std::string cut_config = files::temp_name("config.json"), cut_notes = files::temp_name("notes.txt");
    write_file(tmp / cut_config, "{");
    write_file(tmp / cut_notes, "x");
    EXPECT_EQ(files::remove_leftovers(tmp.path(), "config.json"), 1);
    EXPECT_FALSE(fs::exists(tmp / cut_config));
    EXPECT_TRUE(fs::exists(tmp / cut_notes));
}

// A final name that names a folder ("pelmo/", "pelmo/..") has no temporary name: nothing is made.
TEST(TempFileFolders, NoFileForAFolderName) {
    TempDir tmp;
    fs::create_directory(tmp / "pelmo");
    for (const char* path : {"pelmo/", "pelmo/.", "pelmo/.."}) {
        auto file = files::TempFile::create(tmp / path, 0666, files::ModeRule::less_umask);
        EXPECT_FALSE(file) << path;
    }
    EXPECT_TRUE(fs::is_empty(tmp / "pelmo"));
    EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"pelmo"}));
}

}  // namespace
