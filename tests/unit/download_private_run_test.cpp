// Runs with a fake yt-dlp that keeps to its paths as the real one does: whatever a run prints or
// does to the folders while it lives, a stop removes its private folder and nothing else.
#include "commands/commands.hpp"
#include "download_processes.hpp"
#include "download_support.hpp"
#include "services/download_manager.hpp"

namespace pelmo::testing {
namespace {

using models::QueueStatus;

// b prints "ready" once it has done its harm; the stop comes then.
// Progress many times a second, as yt-dlp prints it, until the run is stopped.
const std::string kProgressForever = "while :; do echo 'DLPROG|  10.0%|  1.00MiB/s|00:05'; sleep 0.05; done\n";

struct HarmCase {
    const char* name;
    // The fake's body by item: "$url" ends with the item's key ("a" or "b"). "{outside}" is a folder
    // beside the download folder, "{real2}" the folder the download folder's link is re-pointed to.
    std::string script;
    bool second_start = false;  // b is queued by a second start_queue once a is done, while c runs
    bool home_is_a_link = false;
};

std::string fill(std::string text, const fs::path& outside, const fs::path& real2) {
    for (const auto& [key, value] : {std::pair<std::string, fs::path>{"{outside}", outside}, {"{real2}", real2}})
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.string().size()))
            text.replace(at, key.size(), value.string());
    return text;
}

const std::vector<HarmCase> kHarmCases = {
    // A second worker's item names the first one's finished file.
    {"two_workers",
     "case \"$url\" in\n"
     "  *a) finish A.mp3 finished; exit 0;;\n"
     "  *c) " + kProgressForever + "  ;;\n"
     "  *b) echo \"[ExtractAudio] Destination: $PWD/A.mp3\"; echo ready; " + kProgressForever + "  ;;\n"
     "esac",
     true},
    // The first item ends and the next names its file within the same tick of the coarse clock.
    {"clock_tie",
     "case \"$url\" in\n"
     "  *a) finish A.mp3 finished; exit 0;;\n"
     "  *b) echo \"[ExtractAudio] Destination: $PWD/A.mp3\"; printf 'PP|ExtractAudio started'; echo; echo ready; " + kProgressForever +
     "  ;;\n"
     "esac"},
    // A folder of the run swapped for a link to a folder outside, and a link to a file outside.
    {"a_folder_swapped_for_a_link",
     "case \"$url\" in\n"
     "  *a) finish A.mp3 finished; exit 0;;\n"
     "  *b) mkdir -p \"$temp/sub\"; echo x > \"$temp/sub/part\"; rm -r \"$temp/sub\"; ln -s '{outside}' \"$temp/sub\"\n"
     "      ln -s '{outside}/victim.txt' \"$temp/b.mp3\"; echo ready; " + kProgressForever + "  ;;\n"
     "esac"},
    // The download folder's link re-pointed during the run to a folder that holds one of the
    // private folder's name.
    {"the_download_folders_link_re_pointed",
     "case \"$url\" in\n"
     "  *a) finish A.mp3 finished; exit 0;;\n"
     "  *b) p=$(basename \"$private\"); mkdir -p '{real2}'/\"$p\"; echo mine > '{real2}'/\"$p\"/victim.txt; echo x > b.part\n"
     "      ln -sfn '{real2}' \"$(cd \"$private/../..\" && pwd -P)/out\"; echo ready; " + kProgressForever + "  ;;\n"
     "esac",
     false, true},
};

class PrivateRun : public ::testing::TestWithParam<HarmCase> {
protected:
    void SetUp() override {
        fs::create_directories(real1);
        if (GetParam().home_is_a_link) fs::create_directory_symlink(real1, out);
        else fs::create_directories(out);
        write_file(outside / "victim.txt", "mine");
        write_file(outside / "part", "mine");
        write_settings(data.path(), out);
        write_fake_ytdlp(tools.path(), kPathsOfYtDlp + fill(GetParam().script, outside, real2));
    }
    std::string add(const std::string& key) {
        models::VideoInfo v;
        v.id = key;
        v.webpage_url = "https://x/watch?v=" + key;
        auto answer = commands::add_to_queue(*state, app, v, "mp3", "best");
        EXPECT_TRUE(answer);
        auto queue = state->queue->lock();
        return (**queue).back().id;
    }
    models::QueueItem item(std::size_t index) {
        auto queue = state->queue->lock();
        return (**queue).at(index);
    }
    bool seen(const std::string& payload) {
        return app.wait_until([&](const std::vector<Event>& events) {
            for (const auto& e : events)
                if (e.name == "download-log" && e.payload == payload) return true;
            return false;
        });
    }
    // Where the download's files really go.
    fs::path home() const { return GetParam().home_is_a_link ? real1 : out; }

    TempDir data;
    TempDir tools;
    TempDir base;
    const fs::path real1 = base / "real1", real2 = base / "real2", outside = base / "outside";
    const fs::path out = base / "out";
    FakeApp& app = make_app(data.path());
    std::shared_ptr<app::AppState> state = ready_state(tools.path());
    // The fakes harm folders outside their own, which the kernel would refuse: here the engine's
    // answer to the harm is under test.
    Unconfined unconfined;
};

TEST_P(PrivateRun, AStopRemovesTheRunsFolderAndNothingElse) {
    const HarmCase& c = GetParam();
    add("a");
    add(c.second_start ? "c" : "b");
    ASSERT_TRUE(commands::start_queue(app, *state));
    if (c.second_start) {
        ASSERT_TRUE(eventually([&] { return fs::exists(home() / "A.mp3"); }));
        add("b");
        ASSERT_TRUE(commands::start_queue(app, *state));
    }
    ASSERT_TRUE(seen("\"stdout: ready\""));
    ASSERT_TRUE(commands::cancel_download(*state));
    // With two workers either may end first.
    const std::size_t items = c.second_start ? 3 : 2;
    ASSERT_TRUE(eventually([&] {
        for (std::size_t i = 0; i < items; ++i)
            if (item(i).status == QueueStatus::downloading) return false;
        return true;
    }));
    EXPECT_EQ(item(0).status, QueueStatus::done);
    for (std::size_t i = 1; i < items; ++i) EXPECT_EQ(item(i).status, QueueStatus::canceled);

    EXPECT_EQ(read_file(home() / "A.mp3"), "finished");
    EXPECT_EQ(read_file(outside / "victim.txt"), "mine");
    EXPECT_EQ(read_file(outside / "part"), "mine");
    if (c.home_is_a_link) {
        // The folder of the same name that the link now leads to is not the run's.
        std::size_t kept = 0;
        std::string seen;
        for (const auto& entry : fs::recursive_directory_iterator(real2)) {
            seen += entry.path().string() + "\n";
            kept += entry.path().filename() == "victim.txt" && read_file(entry.path()) == "mine\n";
        }
        EXPECT_EQ(kept, 1u) << seen;
    }
    // The runs' own folders go, once the stop's removal is through.
    EXPECT_TRUE(eventually([&] {
        for (const auto& entry : fs::directory_iterator(home()))
            if (entry.path().filename().string().starts_with(".qorva-pelmo-unfinished-")) return false;
        return true;
    }));
}

INSTANTIATE_TEST_SUITE_P(Harms, PrivateRun, ::testing::ValuesIn(kHarmCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelmo::testing
