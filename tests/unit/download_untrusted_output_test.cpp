// yt-dlp's output is untrusted text: what a crafted title or id makes it print never removes a file
// of the application or of the user, nor becomes the item's file.
#include <algorithm>

#include "download_processes.hpp"
#include "download_support.hpp"
#include "services/download_manager.hpp"
#include "utils/json_read.hpp"
#include "utils/json_writer.hpp"

namespace pelmo::testing {
namespace {

// "{home}" stands for the home folder, "{date}" for the day of the log file.
std::string fill(std::string text, const fs::path& home, const std::string& date) {
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{home}", home.string()}, {"{date}", date}})
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
            text.replace(at, key.size(), value);
    return text;
}

// How a target changes while the download runs, as it does for a user.
enum class Change {
    logged,          // the application logs the download's start
    settings_saved,  // save_settings
    tools_checked,   // refresh_tool_status
    written,         // the user writes the file
};

struct CraftedCase {
    const char* name;
    std::string download_dir;        // under the home folder; "" is the home folder itself
    std::vector<std::string> lines;  // what yt-dlp prints before the transfer stalls
    std::string target;              // under the home folder
    Change change;

    friend void PrintTo(const CraftedCase& c, std::ostream* out) { *out << c.name; }
};

const std::string kData = ".local/share/com.qorva.pelmo";

// A generic link's id is its last path part, percent-decoded: "%0A" starts a line of the link
// author's choosing. A page title with "&#10;" does the same in the playlist lines.
const auto kCraftedCases = ::testing::Values(
    CraftedCase{"the_days_log_by_an_id", "Downloads",
                {"[generic] a", "[ExtractAudio] Destination: ~/" + kData + "/logs/app.log.{date}", "b: Downloading webpage"},
                kData + "/logs/app.log.{date}", Change::logged},
    CraftedCase{"the_settings_by_a_title_with_the_home_folder_as_download_folder", "",
                {"[download] Downloading playlist: x", "[ExtractAudio] Destination: ~/" + kData + "/config.json"},
                kData + "/config.json", Change::settings_saved},
    CraftedCase{"the_tool_status_after_a_post_processing_text", "",
                {"[generic] a", "PP|MoveFiles started[ExtractAudio] Destination: {home}/" + kData + "/tools/tools.json"},
                kData + "/tools/tools.json", Change::tools_checked},
    CraftedCase{"a_users_file_of_another_extension", "",
                {"[generic] a", "[ExtractAudio] Destination: ../Documents/thesis.txt"}, "Documents/thesis.txt",
                Change::written},
    CraftedCase{"an_mp3_beside_the_download_folder_by_a_dotdot_step", "Downloads",
                {"[generic] a", "[ExtractAudio] Destination: {home}/Downloads/../beside.mp3"}, "beside.mp3", Change::written},
    CraftedCase{"an_mp3_beside_the_download_folder_by_a_relative_path", "Downloads",
                {"[generic] a", "[ExtractAudio] Destination: ../beside.mp3"}, "beside.mp3", Change::written},
    CraftedCase{"an_mp3_of_the_download_folder_inside_a_playlist_line", "Downloads",
                {"[download] Downloading playlist: x[ExtractAudio] Destination: {home}/Downloads/song.mp3"},
                "Downloads/song.mp3", Change::written});

std::string case_name(const ::testing::TestParamInfo<CraftedCase>& info) { return info.param.name; }

// pelmo-host in a home folder of its own, with its data folder where it is by default and yt-dlp's
// working folder in the download folder; the fake yt-dlp prints tools/lines.txt, then its progress
// while the transfer stalls.
class CraftedOutput : public ::testing::TestWithParam<CraftedCase> {
protected:
    void SetUp() override {
        fs::create_directories(home / "Downloads");
        fake_tools(data, "cat \"$(dirname \"$0\")/lines.txt\"\n"
                         "while :; do echo 'DLPROG|  10.0%|  1.00MiB/s|00:05'; sleep 0.1; done");
    }

    std::unique_ptr<Host> start_host() {
        write_settings(data, home / GetParam().download_dir);
        auto host = std::make_unique<Host>(data, data / "resources", Child::Env{{"HOME", home.string()}}, home / "Downloads");
        EXPECT_EQ(host->call("get_tool_status")["value"]["yt_dlp_ready"], true);
        // The day of the log file the host writes.
        EXPECT_TRUE(eventually([&] {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(data / "logs", ec)) log = entry.path();
            return !log.empty();
        }));
        return host;
    }

    fs::path target() const { return home / fill(GetParam().target, home, date()); }
    std::string date() const { return log.filename().string().substr(std::string("app.log.").size()); }

    // Queues a download that prints the case's lines and waits until the last one has been read,
    // then changes the target the way the case says: the item's id.
    std::string run_until_the_target_changed(Host& host) {
        const CraftedCase& c = GetParam();
        std::string lines;
        for (const auto& line : c.lines) lines += fill(line, home, date()) + "\n";
        write_file(data / "tools/lines.txt", lines);
        const std::string url = "https://x/watch?v=crafted";
        const json::Value video = {{"id", url}, {"title", "t"}, {"thumbnail", ""}, {"duration", nullptr}, {"channel", ""},
                                   {"webpage_url", url}};
        const auto added = host.call("add_to_queue", json::Value{{"video", video}, {"format", "mp3"}, {"quality", "best"}}.dump());
        EXPECT_EQ(added["ok"], true) << added.dump();
        EXPECT_EQ(host.call("start_queue")["ok"], true);
        const std::string last = "stdout: " + fill(c.lines.back(), home, date());
        EXPECT_TRUE(host.wait_event([&](const json::Value& e) { return e["event"] == "download-log" && e["payload"] == last; },
                                    std::chrono::seconds(60)));
        switch (c.change) {
        case Change::logged:
            EXPECT_TRUE(eventually([&] { return read_file(log).find("Download started: " + url) != std::string::npos; }));
            break;
        case Change::settings_saved: {
            models::AppSettings settings;
            settings.download_dir = (home / c.download_dir).string();
            EXPECT_EQ(host.call("save_settings", R"({"settings":)" + settings.serialize() + "}")["ok"], true);
            break;
        }
        case Change::tools_checked:
            EXPECT_EQ(host.call("refresh_tool_status")["ok"], true);
            break;
        case Change::written:
            write_file(target(), "mine");
            break;
        }
        EXPECT_TRUE(fs::is_regular_file(target()));
        return added["value"].value("id", "");
    }

    void expect_target_kept() const {
        EXPECT_TRUE(fs::is_regular_file(target())) << target();
        if (GetParam().change == Change::written) {
            EXPECT_EQ(read_file(target()), "mine");
        }
    }

    TempDir base;
    const fs::path home = base / "home";
    const fs::path data = home / kData;
    fs::path log;
};

TEST_P(CraftedOutput, ACancelLeavesTheTarget) {
    auto host = start_host();
    const std::string id = run_until_the_target_changed(*host);
    EXPECT_EQ(host->call("cancel_download")["ok"], true);
    EXPECT_TRUE(eventually([&] {
        const auto queue = host->call("get_queue");
        for (const auto& item : queue["value"])
            if (item["id"] == id) return item["status"] == "canceled";
        return false;
    })) << "the item was not canceled";
    expect_target_kept();
    if (GetParam().change == Change::settings_saved) {
        EXPECT_EQ(host->call("get_settings")["value"]["download_dir"], (home / GetParam().download_dir).string());
    }
    EXPECT_TRUE(eventually([&] { return read_file(log).find("Download cancelled: ") != std::string::npos; })) << read_file(log);
    EXPECT_EQ(read_file(log).find("Removed the unfinished file"), std::string::npos) << read_file(log);
}

TEST_P(CraftedOutput, QuittingLeavesTheTarget) {
    auto host = start_host();
    (void)run_until_the_target_changed(*host);
    const auto status = host->end_input(std::chrono::seconds(10));
    ASSERT_TRUE(status) << "pelmo-host still runs after the end of its input";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    expect_target_kept();
    EXPECT_EQ(read_file(log).find("Removed the unfinished file"), std::string::npos) << read_file(log);
    EXPECT_EQ(read_file(log).find("Download failed"), std::string::npos) << read_file(log);
}

INSTANTIATE_TEST_SUITE_P(Targets, CraftedOutput, kCraftedCases, case_name);

// A download that ends well: a file named outside its folder, or in the data folder, is never the
// item's file, whatever line names it last; the newest-file guess stays the last resort.
TEST(UntrustedOutput, TheItemsFileIsTheDownloadsOwn) {
    TempDir base;
    const fs::path data = base / "data", out = base / "out", tools = base / "tools";
    write_file(data / "config.json", "{}");
    write_file(base / "beside.mp4", "theirs");
    auto& app = make_app(data);
    struct Case {
        std::string name;
        std::vector<std::string> lines;  // "{out}" is the download folder, "{data}" the data folder
        bool names_its_file = true;      // the download's own destination line comes first
    };
    const std::vector<Case> cases = {
        {"the settings on a line of their own", {"[generic] a", "[ExtractAudio] Destination: {data}/config.json", "b: x"}},
        {"the settings as a file already there", {"[download] {data}/config.json has already been downloaded"}},
        {"beside the folder by a .. step", {"PP|Merger started[Merger] Merging formats into \"{out}/../beside.mp4\""}},
        {"an mp3 of the folder inside a playlist line", {"[download] Downloading playlist: x[ExtractAudio] Destination: {out}/other.mp3"}},
        {"only the settings are named", {"[ExtractAudio] Destination: {data}/config.json"}, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out);
        fs::create_directories(out);
        write_file(out / "other.mp3", "theirs");
        std::string body;
        if (c.names_its_file) body += "echo '[download] Destination: " + out.string() + "/x.mp4'\n";
        // The run's own file, in its working folder.
        body += ": > x.mp4; touch -d 2001-01-01 '" + out.string() + "/other.mp3'\n";
        for (std::string line : c.lines) {
            for (const auto& [key, value] : {std::pair<std::string, fs::path>{"{out}", out}, {"{data}", data}})
                if (const auto at = line.find(key); at != std::string::npos) line.replace(at, key.size(), value.string());
            body += "cat <<'EOF'\n" + line + "\nEOF\n";
        }
        fs::create_directories(tools);
        write_fake_ytdlp(tools, body);
        std::atomic<bool> cancel{false};
        const services::download_manager::DownloadRequest request{"t" + std::to_string(++n), "https://x/watch?v=k" + std::to_string(n),
                                                                  "mp3", "best", out.string(), "%(title)s.%(ext)s", tools.string()};
        const auto outcome = services::download_manager::download_item(app, request, cancel);
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(*outcome, out / "x.mp4");
        EXPECT_EQ(read_file(data / "config.json"), "{}");
    }
}

}  // namespace
}  // namespace pelmo::testing
