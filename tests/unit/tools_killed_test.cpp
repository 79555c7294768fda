// A host killed while it writes in the tools folder leaves no temporary file behind, and a start
// removes what a killed writer left where unnamed files are refused.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "download_processes.hpp"
#include "tools_support.hpp"

namespace {

using namespace tools_test;
using pelmo::testing::Host;

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// True when the process has a file of `dir` open that already holds `bytes` or more: a copy into
// the folder is under way, whether its file has a name or not.
bool writing_into(pid_t pid, const fs::path& dir, std::uintmax_t bytes) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* list = ::opendir(fds.c_str());
    if (!list) return false;
    bool found = false;
    while (const dirent* entry = ::readdir(list)) {
        const std::string fd = fds + "/" + entry->d_name;
        std::error_code ec;
        const fs::path target = fs::read_symlink(fd, ec);
        struct stat st {};
        if (!ec && target.parent_path() == dir && ::stat(fd.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<std::uintmax_t>(st.st_size) >= bytes)
            found = true;
    }
    ::closedir(list);
    return found;
}

TEST(ToolsKilled, ThreeKillsDuringTheCopyLeaveOnlyTheTools) {
    TempDir tmp;
    const fs::path data = tmp / "data", res = tmp / "res", tools = data / "tools";
    write_tool(res / "bin/yt-dlp", "2025.01.15");
    // A working ffmpeg of 800 MiB, the rest a hole: the shell stops reading at "exit".
    write_script(res / "bin/ffmpeg", "printf '%s\\n' 'ffmpeg version 5.1'; exit 0");
    fs::resize_file(res / "bin/ffmpeg", std::uintmax_t{800} << 20);

    for (int kill = 1; kill <= 3; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        {
            Host host(data, res);
            // Writing 800 MiB and flushing it to disk takes far longer than a poll's interval.
            ASSERT_TRUE(pelmo::testing::eventually([&] { return writing_into(host.pid(), tools, std::uintmax_t{1} << 20); },
                                                   std::chrono::seconds(120)))
                << "the copy of ffmpeg never started";
            ASSERT_EQ(::kill(host.pid(), SIGKILL), 0);
        }  // reaped here
        ASSERT_FALSE(fs::exists(tools / "ffmpeg")) << "the copy was complete before the kill";
    }

    Host host(data, res);
    const auto status = host.call("get_tool_status", "{}", std::chrono::seconds(600));
    ASSERT_TRUE(status.is_object()) << "the start did not complete";
    EXPECT_EQ(status["value"]["ffmpeg_ready"], true) << status.dump();
    std::set<std::string> names = names_in(tools);
    names.erase("yt-dlp.bak");
    EXPECT_EQ(names, (std::set<std::string>{"yt-dlp", "ffmpeg", "tools.json"}));
    EXPECT_EQ(fs::file_size(tools / "ffmpeg"), std::uintmax_t{800} << 20);
}

// What a writer killed on a file system without unnamed files leaves, beside config.json, beside
// the file its link leads to and in the tools folder, is gone once the host has started.
TEST(ToolsKilled, StartRemovesLeftoversOfOurPatternOnly) {
    TempDir tmp;
    const fs::path data = tmp / "data", res = tmp / "res", tools = data / "tools", dotfiles = tmp / "dotfiles";
    write_tool(tools / "yt-dlp", "2025.01.15");
    write_tool(tools / "ffmpeg", "ffmpeg version 5.1");
    write_file(dotfiles / "pelmo.json", "{}");
    fs::create_symlink(dotfiles / "pelmo.json", data / "config.json");
    const std::vector<fs::path> leftovers{tools / "ffmpeg.Ab3dEf", tools / "yt-dlp.tmp.Q1wErt", tools / "tools.json.Zz9Zz9",
                                          data / "config.json.Ab3dEf", dotfiles / "pelmo.json.Xy7Kq2"};
    const std::vector<fs::path> kept{data / "config.json.backup", data / "notes.Ab3dEf", dotfiles / "other.json.Xy7Kq2"};
    for (const auto& path : leftovers) write_file(path, "cut");
    for (const auto& path : kept) write_file(path, "the user's");

    Host host(data, res);
    ASSERT_TRUE(host.call("get_tool_status", "{}", std::chrono::seconds(120)).is_object());
    for (const auto& path : leftovers) EXPECT_FALSE(fs::exists(path)) << path;
    for (const auto& path : kept) EXPECT_EQ(read_file(path), "the user's") << path;
    EXPECT_TRUE(fs::is_symlink(data / "config.json"));
    EXPECT_EQ(read_file(dotfiles / "pelmo.json"), "{}");
}

}  // namespace
