// Temporary files beside their final name: unnamed until the commit where the file system allows
// it, else named and, when their writer was killed, removed by the start-up clean-up.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "test_support.hpp"
#include "utils/files.hpp"
#include "utils/temp_names.hpp"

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

TEST(TempNames, OwnPatternOnly) {
    for (int i = 0; i < 200; ++i) {
        const std::string name = files::temp_name("ffmpeg");
        EXPECT_TRUE(files::is_temp_name(name, "ffmpeg")) << name;
        EXPECT_TRUE(files::is_temp_name(name, "")) << name;
        EXPECT_FALSE(files::is_temp_name(name, "ffmpe")) << name;
    }
    const struct {
        const char* entry;
        const char* final_name;
        bool ours;
    } cases[] = {
        {"config.json.aB3xYz", "config.json", true},
        {"config.json.aB3xYz", "", true},
        {"config.json.backup", "config.json", false},
        {"config.json.Backup", "config.json", false},
        {"config.json.123456", "config.json", false},
        {"config.json.aB3xY", "config.json", false},
        {"config.json.aB3xYzz", "config.json", false},
        {"config.json.aB3-Yz", "config.json", false},
        {"config.jsonXaB3xYz", "config.json", false},
        {"notes.aB3xYz", "config.json", false},
        {".aB3xYz", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(files::is_temp_name(c.entry, c.final_name), c.ours) << c.entry;
}

// What a killed writer leaves is removed; a live writer's file, what is not of our pattern and
// what is not a regular file stay.
TEST(TempLeftovers, OnlyUnheldFilesOfOurPattern) {
    TempDir tmp;
    write_file(tmp / "ffmpeg.Ab3dEf", "cut copy");
    write_file(tmp / "tools.json.Zz9Zz9", "{");
    write_file(tmp / "config.json.backup", "the user's");
    write_file(tmp / "ffmpeg.abcdef", "the user's");
    write_file(tmp / "notes.txt", "mine");
    ASSERT_EQ(::mkfifo((tmp / "ffmpeg.Fi1Fo2").c_str(), 0600), 0);
    fs::create_symlink(tmp / "notes.txt", tmp / "ffmpeg.Li1Nk2");
    fs::create_directory(tmp / "ffmpeg.Di1Rr2");

    pelmo::testing::NamedTempFiles named;
    auto live = files::TempFile::create(tmp / "yt-dlp", 0755, files::ModeRule::less_umask);
    ASSERT_TRUE(live) << live.error();
    ASSERT_TRUE(live->write("in progress"));
    std::string live_name;
    for (const auto& name : names_in(tmp.path()))
        if (name.rfind("yt-dlp.", 0) == 0) live_name = name;
    ASSERT_FALSE(live_name.empty());

    EXPECT_EQ(files::remove_leftovers(tmp.path(), ""), 2);
    EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"config.json.backup", "ffmpeg.abcdef", "notes.txt",
                                                           "ffmpeg.Fi1Fo2", "ffmpeg.Li1Nk2", "ffmpeg.Di1Rr2", live_name}));
    EXPECT_EQ(read_file(tmp / "notes.txt"), "mine");
    ASSERT_TRUE(live->commit());
    EXPECT_EQ(read_file(tmp / "yt-dlp"), "in progress");

    // For one final name, only its own.
    write_file(tmp / "config.json.Ab3dEf", "{");
    write_file(tmp / "notes.txt.Ab3dEf", "mine");
    EXPECT_EQ(files::remove_leftovers(tmp.path(), "config.json"), 1);
    EXPECT_FALSE(fs::exists(tmp / "config.json.Ab3dEf"));
    EXPECT_TRUE(fs::exists(tmp / "notes.txt.Ab3dEf"));
}

}  // namespace
