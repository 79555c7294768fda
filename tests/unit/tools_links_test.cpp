// Links in the tools folder: every file the app writes there is a new file renamed into place, so a
// link (or a second hard link) at any of its names is replaced and what it points at stays as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "services/tool_installer.hpp"
#include "services/tool_manager.hpp"
#include "services/updater.hpp"
#include "tools_support.hpp"

namespace {

using namespace tools_test;
namespace updater = pelmo::services::updater;

enum class Action { bootstrap, install_ytdlp, update_ytdlp, install_ffmpeg };

struct LinkCase {
    const char* name;
    const char* entry;  // made a link to the user's file before the action
    bool hard;          // a hard link instead of a symbolic one
    Action action;
    const char* final_name;  // must be a regular file of the app's afterwards
    std::string content;     // what it holds then
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

const std::string kShippedYtdlp = "#!/bin/sh\nprintf '%s\\n' 'shipped'\n";
const std::string kShippedFfmpeg = "#!/bin/sh\nprintf '%s\\n' 'ffmpeg version shipped'\n";
const std::string kDownloaded = "#!/bin/sh\necho 2025.01.15\n";
const std::string kExtracted = "#!/bin/sh\necho 'ffmpeg version 9.9'\n";

const LinkCase kCases[] = {
    {"bootstrap_ytdlp", "yt-dlp", false, Action::bootstrap, "yt-dlp", kShippedYtdlp},
    {"bootstrap_ffmpeg", "ffmpeg", false, Action::bootstrap, "ffmpeg", kShippedFfmpeg},
    {"bootstrap_status", "tools.json", false, Action::bootstrap, "tools.json", ""},
    {"install_download", "yt-dlp.tmp", false, Action::install_ytdlp, "yt-dlp", kDownloaded},
    {"install_download_hard", "yt-dlp.tmp", true, Action::install_ytdlp, "yt-dlp", kDownloaded},
    {"install_backup", "yt-dlp.bak", false, Action::install_ytdlp, "yt-dlp", kDownloaded},
    {"update_tool", "yt-dlp", false, Action::update_ytdlp, "yt-dlp", kDownloaded},
    {"update_download", "yt-dlp.tmp", false, Action::update_ytdlp, "yt-dlp", kDownloaded},
    {"update_status", "tools.json", false, Action::update_ytdlp, "tools.json", ""},
    {"install_ffmpeg_partial", "ffmpeg.part", false, Action::install_ffmpeg, "ffmpeg", kExtracted},
    {"install_ffmpeg_tool", "ffmpeg", false, Action::install_ffmpeg, "ffmpeg", kExtracted},
};

class ToolsFolderLinks : public ::testing::TestWithParam<LinkCase>, protected ToolsSetup {
protected:
    fs::path users_file;

    void SetUp() override {
        fs::create_directories(tools);
        write_file(app.resources / "bin/yt-dlp", kShippedYtdlp);
        write_file(app.resources / "bin/ffmpeg", kShippedFfmpeg);
        const std::string zip = (tmp / "ff.zip").string();
        make_zip(zip, json::array({{{"name", "ffmpeg"}, {"data", kExtracted}, {"method", "deflate"}}}));
        server.set_routes({{updater::kReleasePath,
                            {{"body", release_json("2025.01.15", {{"yt-dlp", "{base}/dl/yt-dlp"}}).dump()}}},
                           {"/dl/yt-dlp", {{"body", kDownloaded}}},
                           {"/ffmpeg/getrelease/zip", {{"body_file", zip}}}});
        // The user's own file, outside the data folder.
        users_file = tmp / "home/notes.txt";
        write_file(users_file, "my notes\n");
        fs::permissions(users_file, fs::perms(0644));
    }
};

TEST_P(ToolsFolderLinks, TheLinkedFileStaysAsItWas) {
    const LinkCase& c = GetParam();
    // A tool that is present and answers, so that only the case's entry differs.
    if (std::string(c.entry) != "yt-dlp") write_tool(tools / "yt-dlp", "2024.12.23");
    if (std::string(c.entry) != "ffmpeg") write_tool(tools / "ffmpeg", "ffmpeg version 7");
    if (c.hard) fs::create_hard_link(users_file, tools / c.entry);
    else fs::create_symlink(users_file, tools / c.entry);

    switch (c.action) {
    case Action::bootstrap: {
        auto status = pelmo::services::tool_manager::bootstrap_tools(app);
        ASSERT_TRUE(status.ok()) << status.error();
        EXPECT_TRUE(status->yt_dlp_ready && status->ffmpeg_ready) << status->serialize(pelmo::json::Style::compact);
        break;
    }
    case Action::install_ytdlp: {
        auto installed = pelmo::services::tool_installer::install_tool(app, "yt-dlp");
        ASSERT_TRUE(installed.ok()) << installed.error();
        break;
    }
    case Action::update_ytdlp: {
        auto version = updater::replace_with_latest(app, tools, {"invalid: {}", "not installed: {}"});
        ASSERT_TRUE(version.ok()) << version.error();
        auto saved = updater::save_tool_status(tools, *version);
        ASSERT_TRUE(saved.ok()) << saved.error();
        break;
    }
    case Action::install_ffmpeg: {
        auto installed = pelmo::services::tool_installer::install_tool(app, "ffmpeg");
        ASSERT_TRUE(installed.ok()) << installed.error();
        break;
    }
    }

    EXPECT_EQ(read_file(users_file), "my notes\n");
    EXPECT_EQ(mode_of(users_file), 0644u);
    struct stat st {};
    ASSERT_EQ(::lstat((tools / c.final_name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    if (!c.content.empty()) EXPECT_EQ(read_file(tools / c.final_name), c.content);
    else EXPECT_EQ(read_file(tools / c.final_name).rfind("{\n  \"platform\": ", 0), 0u);
    // No temporary file stays behind; a link the app had no use for is left alone.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(tools)) names.insert(e.path().filename().string());
    std::set<std::string> allowed{"yt-dlp", "ffmpeg", "tools.json", c.entry};
    for (const auto& name : names) EXPECT_TRUE(allowed.count(name)) << name;
}

INSTANTIATE_TEST_SUITE_P(Table, ToolsFolderLinks, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
