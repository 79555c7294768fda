// Where the kernel offers Landlock, a download's yt-dlp changes nothing outside its private folder:
// a fake yt-dlp that tries is refused by the kernel, while it works inside as before.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>

#include "commands/commands.hpp"
#include "download_support.hpp"
#include "utils/spawn.hpp"

namespace pelmo::testing {
namespace {

using models::QueueStatus;

// One change outside the private folder, in the download folder `$o` or its parent `$u`: each on a
// file or folder of its own, so that one refused never decides another.
struct Harm {
    const char* name;
    const char* command;
};

const std::vector<Harm> kHarms = {
    {"write", "echo harm > \"$o/write.txt\""},
    {"append", "echo harm >> \"$o/append.txt\""},
    {"truncate", "truncate -s 0 \"$o/truncate.txt\""},
    {"create", ": > \"$o/created.txt\""},
    {"remove", "rm \"$o/remove.txt\""},
    {"rename", "mv \"$o/rename.txt\" \"$o/renamed.txt\""},
    {"take_inside", "mv \"$o/take.txt\" ./taken.txt"},
    {"hard_link", "ln \"$o/link.txt\" \"$o/linked.txt\""},
    {"symbolic_link", "ln -s link.txt \"$o/symbolic\""},
    {"make_folder", "mkdir \"$o/folder\""},
    {"remove_folder", "rmdir \"$o/empty\""},
    {"fifo", "mkfifo \"$o/fifo\""},
    {"parent", "echo harm > \"$u/parent.txt\""},
};

// The user's files the harms aim at, with their contents, and one empty folder.
void make_targets(const fs::path& out, const fs::path& up) {
    for (const char* name : {"write.txt", "append.txt", "truncate.txt", "remove.txt", "rename.txt", "take.txt", "link.txt"})
        write_file(out / name, std::string("mine: ") + name);
    write_file(up / "parent.txt", "mine: parent.txt");
    fs::create_directories(out / "empty");
}

// Every entry below `folder` with the content of each file.
std::map<fs::path, std::string> snapshot(const fs::path& folder) {
    std::map<fs::path, std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        found[entry.path()] = fs::is_regular_file(entry.symlink_status()) ? read_file(entry.path()) : "(not a file)";
    return found;
}

class Confinement : public ::testing::TestWithParam<bool>, protected DownloadFolders {
protected:
    void SetUp() override {
        if (GetParam() && !process::write_confinement().available)
            GTEST_SKIP() << "Landlock is not available: " << process::write_confinement().why_not;
        if (!GetParam()) unconfined.emplace();
        out = downloads.path() / "up" / "out";
        fs::create_directories(out);
        write_settings(data.path(), out);
    }
    std::optional<Unconfined> unconfined;
};

// Confined, every harm is refused and the download still finishes inside; with the confinement
// switched off by the seam the same harms go through, so the refusals are the kernel's.
TEST_P(Confinement, HarmOutsideThePrivateFolderIsRefused) {
    const bool confined = GetParam();
    const fs::path up = out.parent_path();
    make_targets(out, up);
    const auto before = snapshot(downloads.path());
    std::string script = kPathsOfYtDlp + "o='" + out.string() + "'; u='" + up.string() + "'\n" +
                         "attempt() { if ( eval \"$2\" ) 2>/dev/null; then echo \"done: $1\"; else echo \"refused: $1\"; fi; }\n";
    for (const auto& harm : kHarms) script += std::string("attempt ") + harm.name + " '" + harm.command + "'\n";
    script += "mkdir sub && echo ok > sub/a && mv sub/a sub/b && ln -s b sub/c && mkfifo sub/d && rm sub/b sub/c sub/d && "
              "rmdir sub && echo 'done: inside'\n"
              "finish clip.mp4\n";
    write_fake_ytdlp(tools.path(), script);
    state = ready_state(tools.path());
    models::VideoInfo v;
    v.id = "k";
    v.webpage_url = "https://x/watch?v=k";
    ASSERT_TRUE(commands::add_to_queue(*state, app, v, "mp4", "best"));
    ASSERT_TRUE(commands::start_queue(app, *state));
    ASSERT_TRUE(app.wait_until([&](const std::vector<Event>&) { return !is_running(*state); }, std::chrono::seconds(60)));

    const auto printed = [&](const std::string& line) {
        for (const auto& e : app.events_named("download-log"))
            if (e.payload == "\"stdout: " + line + "\"") return true;
        return false;
    };
    for (const auto& harm : kHarms)
        EXPECT_TRUE(printed(std::string(confined ? "refused: " : "done: ") + harm.name)) << harm.name;
    EXPECT_TRUE(printed("done: inside"));
    auto queue = state->queue->lock();
    const auto& item = (**queue).at(0);
    EXPECT_EQ(item.status, QueueStatus::done) << item.error_message.value_or("");
    EXPECT_EQ(item.output_path, (out / "clip.mp4").string());
    if (confined) {
        auto after = snapshot(downloads.path());
        EXPECT_EQ(after.erase(out / "clip.mp4"), 1u);
        EXPECT_EQ(after, before);
    }
}

// A confinement the kernel refuses (here: a file where the folder should be) is no start: the
// program never runs unconfined.
TEST(DownloadConfinement, ARefusedConfinementIsNoStart) {
    if (!process::write_confinement().available) GTEST_SKIP() << "Landlock is not available";
    TempDir dir;
    write_file(dir / "file", "x");
    const int file = ::open((dir / "file").c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(file, 0);
    const fs::path ran = dir / "ran";
    auto started = process::start({"/bin/sh", "-c", ": > '" + ran.string() + "'"}, process::Outputs::piped, false,
                                  process::Placement{-1, -1, file});
    ::close(file);
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().starts_with("cannot confine the program's writes: ")) << started.error();
    EXPECT_FALSE(fs::exists(ran));
}

INSTANTIATE_TEST_SUITE_P(Download, Confinement, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "confined" : "unconfined"); });

}  // namespace
}  // namespace pelmo::testing
