// A host killed while it writes in the tools folder leaves no temporary file behind, and a start
// removes what a killed writer left where unnamed files are refused, and only that.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "download_processes.hpp"
#include "tools_support.hpp"
#include "utils/temp_names.hpp"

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

// One of our writers killed while it writes `path`, the given way ("named" where the file system
// refuses unnamed files): what it leaves is what a kill at that moment leaves.
void kill_writer_of(const fs::path& path, const char* way) {
    pelmo::testing::Child writer({PELMO_TEMP_WRITER_BINARY, path.string(), way});
    ASSERT_EQ(writer.read_line(std::chrono::seconds(60)), std::optional<std::string>("writing")) << path;
}  // killed and reaped here

struct SweepCase {
    const char* name;
    const char* link_target;  // of config.json, under the test's folder
    const char* way;
};

void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.name; }

const SweepCase kSweepCases[] = {
    {"file_named", "Documents/settings.json", "named"},
    {"file_unnamed", "Documents/settings.json", "unnamed"},
    // The link's last part is empty: no file name, so no temporary name of it either.
    {"folder_with_trailing_slash_named", "Dropbox/pelmo/", "named"},
};

class StartSweep : public ::testing::TestWithParam<SweepCase> {};

// The start removes what our killed writers left, in the data folder, the tools folder and beside
// the file config.json leads to, and nothing else: not the users' backups there, not a file
// another program writes (held open, or locked with fcntl), and with a link to a folder nothing
// there. A save afterwards leaves them too.
TEST_P(StartSweep, TakesOnlyWhatOurWritersLeft) {
    const SweepCase& c = GetParam();
    TempDir tmp;
    const fs::path data = tmp / "data", res = tmp / "res", tools = data / "tools";
    const fs::path target = tmp / c.link_target;
    const bool to_file = target.has_filename();
    const fs::path beside = target.parent_path();  // ".../pelmo" for ".../pelmo/"
    write_tool(tools / "yt-dlp", "2025.01.15");
    write_tool(tools / "ffmpeg", "ffmpeg version 5.1");
    fs::create_directories(beside);
    if (to_file) write_file(target, "{}");
    fs::create_symlink(target, data / "config.json");

    for (const char* name : {"config.json.BAK001", "config.json.Ver2OK", "config.json.backup"})
        write_file(data / name, "the user's");
    std::vector<std::string> users{"settings.json.BAK001", "settings.json.Copy01", "settings.json.2024Q1",
                                   "settings.json.V2beta", "settings.json.OLD123", "settings.json.AB12CD",
                                   "notes.txt.X1Y2Z3",     "thesis.tex.Final2",    "budget.ods.Q3Rev2",
                                   "report.2024Q1",        pelmo::files::temp_name("notes.txt")};
    for (const auto& name : users) write_file(beside / name, "the user's");
    // Another program's files while it writes them: one held open, one under an fcntl lock.
    write_file(beside / "settings.json.Xy7Qz2", "being written");
    write_file(beside / "settings.json.Lk4Fc1", "being written");
    const int held = ::open((beside / "settings.json.Xy7Qz2").c_str(), O_RDWR | O_CLOEXEC);
    const int locked = ::open((beside / "settings.json.Lk4Fc1").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_GE(locked, 0);
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(locked, F_SETLK, &range), 0);

    const auto before_data = names_in(data), before_tools = names_in(tools), before_beside = names_in(beside);
    for (const fs::path& path : {data / "config.json", tools / "ffmpeg", tools / "tools.json"}) kill_writer_of(path, c.way);
    if (to_file) kill_writer_of(target, c.way);
    const std::size_t left = names_in(data).size() + names_in(tools).size() + names_in(beside).size() -
                             before_data.size() - before_tools.size() - before_beside.size();
    EXPECT_EQ(left, std::string_view(c.way) == "named" ? (to_file ? 4u : 3u) : 0u) << "what the kills left";

    {
        pelmo::testing::Host host(data, res);
        ASSERT_TRUE(host.call("get_tool_status", "{}", std::chrono::seconds(120)).is_object()) << "the start did not complete";
        const auto saved = host.call(
            "save_settings",
            R"({"settings":{"download_dir":"/dl","default_format":"mp3","default_quality":"best","auto_update_ytdlp":true,)"
            R"("filename_template":"%(title)s.%(ext)s","check_app_update_on_startup":false}})");
        EXPECT_EQ(saved["ok"], to_file) << saved.dump();
    }

    auto expect_data = before_data, expect_tools = before_tools;
    expect_data.insert("logs");
    expect_tools.insert("tools.json");
    EXPECT_EQ(names_in(data), expect_data);
    EXPECT_EQ(names_in(tools), expect_tools);
    EXPECT_EQ(names_in(beside), before_beside);
    for (const char* name : {"config.json.BAK001", "config.json.Ver2OK", "config.json.backup"})
        EXPECT_EQ(read_file(data / name), "the user's") << name;
    for (const auto& name : users) EXPECT_EQ(read_file(beside / name), "the user's") << name;
    EXPECT_EQ(read_file(beside / "settings.json.Xy7Qz2"), "being written");
    EXPECT_EQ(read_file(beside / "settings.json.Lk4Fc1"), "being written");
    EXPECT_TRUE(fs::is_symlink(data / "config.json"));
    if (to_file) {
        EXPECT_NE(read_file(target).find("\"default_format\": \"mp3\""), std::string::npos) << read_file(target);
    }
    ::close(held);
    ::close(locked);
}

INSTANTIATE_TEST_SUITE_P(Links, StartSweep, ::testing::ValuesIn(kSweepCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct TargetCase {
    const char* name;
    const char* target;  // the file an update replaces, under the test's folder; "" from "install"
    bool link;           // the target is a link to a file in "elsewhere"
};

void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

const TargetCase kTargetCases[] = {
    {"file", "install/pelmo", false},
    {"link", "install/pelmo", true},
    // No file name: nothing is ours, wherever the path leads.
    {"folder", "install/", false},
    {"parent_folder", "install/..", false},
    {"empty", "", false},
};

class UpdateTargetSweep : public ::testing::TestWithParam<TargetCase> {};

// An update's copy killed beside the file it replaces, where unnamed files are refused: the next
// start removes it, and nothing else there, in the folder a link leads to or around a path that
// names no file.
TEST_P(UpdateTargetSweep, TakesOnlyTheCopyLeftBesideTheTarget) {
    const TargetCase& c = GetParam();
    TempDir tmp;
    const fs::path install = tmp / "install", elsewhere = tmp / "elsewhere";
    fs::create_directories(install);
    fs::create_directories(elsewhere);
    const bool names_file = std::string_view(c.name) == "file" || c.link;
    const fs::path target = std::string_view(c.target).empty() ? fs::path() : tmp / c.target;
    write_file(elsewhere / "pelmo-real", "the installed build");
    if (c.link)
        fs::create_symlink(elsewhere / "pelmo-real", target);
    else if (names_file)
        write_file(target, "the installed build");

    // Near misses of the copy's name, other names' copies, and copies a wider sweep would take.
    std::vector<std::string> users{"pelmo.BAK001", "pelmo.Xy7Qz2", ".pelmo.swp", "pelmo.pelmo-tmp-aB3xYz9Q",
                                   ".pelmo.pelmo-tmp-aB3xYz9", ".pelmo.pelmo-tmp-aB3xYz9QQ", ".pelmo.pelmo-tmp-aB3-Yz9Q",
                                   "..pelmo-tmp-aB3xYz9Q", pelmo::files::temp_name("notes.txt"),
                                   pelmo::files::temp_name("pelmo-old")};
    if (!names_file) users.push_back(pelmo::files::temp_name("pelmo"));
    for (const auto& name : users) write_file(install / name, "the user's");
    for (const auto& name : {pelmo::files::temp_name("pelmo"), pelmo::files::temp_name("pelmo-real")})
        write_file(elsewhere / name, "the user's");
    write_file(tmp / pelmo::files::temp_name("install"), "the user's");
    const auto before_install = names_in(install), before_elsewhere = names_in(elsewhere), before_tmp = names_in(tmp.path());

    if (names_file) {
        kill_writer_of(target, "named");
        ASSERT_EQ(names_in(install).size(), before_install.size() + 1) << "the killed copy left no file";
    }
    {
        HostSession host({"--data-dir", (tmp / "data").string(), "--resource-dir", (tmp / "res").string(),
                          "--update-install-path", target.string()},
                         {}, {}, install.string());
        EXPECT_EQ(host.call("health_check")["ok"], true);
    }
    EXPECT_EQ(names_in(install), before_install);
    EXPECT_EQ(names_in(elsewhere), before_elsewhere);
    auto expect_tmp = before_tmp;
    expect_tmp.insert("data");
    EXPECT_EQ(names_in(tmp.path()), expect_tmp);
    for (const auto& name : users) EXPECT_EQ(read_file(install / name), "the user's") << name;
    EXPECT_EQ(read_file(elsewhere / "pelmo-real"), "the installed build");
    EXPECT_EQ(fs::is_symlink(install / "pelmo"), c.link);
}

INSTANTIATE_TEST_SUITE_P(Targets, UpdateTargetSweep, ::testing::ValuesIn(kTargetCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
