// The tools folder's bootstrap: which copy ends up in place and what the status says.
#include <gtest/gtest.h>

#include <functional>

#include "services/tool_manager.hpp"
#include "tools_support.hpp"

namespace {

using namespace tools_test;
namespace tool_manager = pelmo::services::tool_manager;

// The two folders a case's setup may fill: the one bootstrap installs into and the one it copies
// shipped tools from.
struct Folders {
    fs::path tools;
    fs::path res;
};

// One row of the table. An engaged version doubles as "this tool is ready", so the matching error
// text is only compared when the version is nullopt.
struct BootCase {
    const char* name;
    std::function<void(const Folders&)> setup;
    // nullopt: not ready; then `error` is the expected error text (with {res} for the resource folder).
    std::optional<std::string> ytdlp_version;
    std::optional<std::string> ffmpeg_version;
    // Left at "", a not-ready tool is expected to report an empty error string, which differs from
    // having no error at all.
    std::string ytdlp_error = "";
    std::string ffmpeg_error = "";
};

// The quoted paths follow the search order: resources/bin, then bin, then the resource folder
// itself. {res} stays a placeholder because the table is built before any test has its temporary
// folder; expand() fills it in.
std::string not_found(const std::string& name) {
    return "Bundled '" + name + "' not found. Tried: [\"{res}/resources/bin/" + name + "\", \"{res}/bin/" + name +
           "\", \"{res}/" + name + "\"]";
}

// Each search starts again from the beginning, so the loop ends only because `res` itself does not
// contain "{res}". The 5 is the placeholder's length.
std::string expand(std::string text, const fs::path& res) {
    for (auto at = text.find("{res}"); at != std::string::npos; at = text.find("{res}"))
        text.replace(at, 5, res.string());
    return text;
}

const BootCase kCases[] = {
    {"present tools answer and are kept",
     [](const Folders& f) {
         write_tool(f.tools / "yt-dlp", "2025.01.15");
         write_tool(f.tools / "ffmpeg", "ffmpeg version 7");
         // Shipped copies that answer differently are present on purpose: had bootstrap replaced a
         // working tool, the version would read "shipped".
         write_tool(f.res / "resources/bin/yt-dlp", "shipped");
         write_tool(f.res / "resources/bin/ffmpeg", "shipped");
     },
     "2025.01.15", "ffmpeg version 7"},
    {"missing tools come from resources/bin before bin",
     [](const Folders& f) {
         // Every candidate answers with its own place, so the reported version tells which one was
         // copied.
         write_tool(f.res / "resources/bin/yt-dlp", "from resources/bin");
         write_tool(f.res / "bin/yt-dlp", "from bin");
         write_tool(f.res / "resources/bin/ffmpeg", "ffmpeg from resources/bin");
         write_tool(f.res / "ffmpeg", "ffmpeg direct");
     },
     "from resources/bin", "ffmpeg from resources/bin"},
    {"missing tools come from bin, then from the folder itself",
     [](const Folders& f) {
         write_tool(f.res / "bin/yt-dlp", "from bin");
         write_tool(f.res / "yt-dlp", "direct");
         write_tool(f.res / "ffmpeg", "ffmpeg direct");
     },
     "from bin", "ffmpeg direct"},
    {"a failing probe without a shipped copy reports the not-found list",
     [](const Folders& f) {
         // Both tools run but exit with 2. With the resource folder empty, the expected error is
         // the failed search, not the "broken" they print.
         write_script(f.tools / "yt-dlp", "echo broken >&2; exit 2");
         write_script(f.tools / "ffmpeg", "echo broken >&2; exit 2");
     },
     std::nullopt, std::nullopt, not_found("yt-dlp"), not_found("ffmpeg")},
    {"a failing probe is replaced by a working shipped copy",
     [](const Folders& f) {
         write_script(f.tools / "yt-dlp", "exit 1");
         write_tool(f.res / "bin/yt-dlp", "2025.02.01");
         // This one fails differently from yt-dlp above: without execute permission it cannot be
         // started at all. Once replaced it must also have mode 0755, which the test body checks
         // for ready tools.
         write_file(f.tools / "ffmpeg", "not runnable");
         fs::permissions(f.tools / "ffmpeg", fs::perms(0644));
         write_tool(f.res / "bin/ffmpeg", "ffmpeg 6");
     },
     "2025.02.01", "ffmpeg 6"},
    {"a silent failure gives the empty error, not null",
     [](const Folders& f) {
         // The tools folder is empty here, so these scripts are copied first and then fail their
         // check. ffmpeg prints only blanks and a newline, which must come out as "" just like
         // yt-dlp's complete silence.
         write_script(f.res / "yt-dlp", "exit 3");
         write_script(f.res / "ffmpeg", "printf '  \\n' >&2; exit 1");
     },
     std::nullopt, std::nullopt, "", ""},
    {"a shipped copy that cannot start gives the launch error",
     [](const Folders& f) {
         // The file exists, but its interpreter does not, and the kernel reports that with the
         // same error 2 as for a missing program.
         write_file(f.res / "yt-dlp", "#!/nonexistent/interpreter\n");
         write_file(f.res / "ffmpeg", "#!/nonexistent/interpreter\n");
     },
     std::nullopt, std::nullopt, "yt-dlp launch error: No such file or directory (os error 2)",
     "ffmpeg launch error: No such file or directory (os error 2)"},
    {"a shipped text file without #! is not handed to the shell",
     [](const Folders& f) {
         // A launcher that falls back to a shell on error 8, as execvp does, would run these
         // commands and report 2025.03.03 as a version.
         pelmo::testing::write_text_program(f.res / "yt-dlp", "echo 2025.03.03");
         pelmo::testing::write_text_program(f.res / "ffmpeg", "echo ffmpeg version 9");
     },
     std::nullopt, std::nullopt, "yt-dlp launch error: Exec format error (os error 8)",
     "ffmpeg launch error: Exec format error (os error 8)"},
    {"versions are trimmed; ffmpeg keeps only its first line without CR",
     [](const Folders& f) {
         write_script(f.tools / "yt-dlp", "printf ' 2025.01.15\\n\\n'");
         // The first line is "ffmpeg version 5.1 \r"; both the carriage return and the blank
         // before it must go, and the configuration line must not show.
         write_script(f.tools / "ffmpeg", "printf 'ffmpeg version 5.1 \\r\\nconfiguration: x\\n'");
     },
     "2025.01.15", "ffmpeg version 5.1"},
    {"ffmpeg that prints nothing is ready with the empty version",
     [](const Folders& f) {
         write_tool(f.tools / "yt-dlp", "1");
         // Exit status 0 is enough to be ready: the expected version is an engaged "", not
         // nullopt.
         write_script(f.tools / "ffmpeg", "exit 0");
     },
     "1", ""},
};

class Bootstrap : public ::testing::TestWithParam<BootCase> {};

TEST_P(Bootstrap, StatusAndFolder) {
    const BootCase& c = GetParam();
    ToolFolders folders;
    auto& app = folders.app;
    const Folders f{folders.tools, folders.res};
    // The folders must be filled before bootstrap runs, since it decides from what it finds there.
    c.setup(f);

    auto status = tool_manager::bootstrap_tools(app);
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(status->yt_dlp_ready, c.ytdlp_version.has_value());
    EXPECT_EQ(status->yt_dlp_version, c.ytdlp_version);
    EXPECT_EQ(status->ffmpeg_ready, c.ffmpeg_version.has_value());
    EXPECT_EQ(status->ffmpeg_version, c.ffmpeg_version);
    // With a version the error must be null; without one it must be a string, even an empty one. A
    // row with nullopt and "" thus expects "", not nullopt.
    const auto error_or_null = [&](const std::optional<std::string>& version, const std::string& error) {
        return version ? std::optional<std::string>() : std::optional<std::string>(expand(error, f.res));
    };
    EXPECT_EQ(status->yt_dlp_error, error_or_null(c.ytdlp_version, c.ytdlp_error));
    EXPECT_EQ(status->ffmpeg_error, error_or_null(c.ffmpeg_version, c.ffmpeg_error));
    EXPECT_EQ(status->yt_dlp_path, (f.tools / "yt-dlp").string());
    EXPECT_EQ(status->ffmpeg_path, (f.tools / "ffmpeg").string());
    EXPECT_EQ(status->tools_dir, f.tools.string());
    // The file must hold exactly the status just returned, byte for byte in the pretty style.
    EXPECT_EQ(read_file(f.tools / "tools.json"), status->serialize(pelmo::json::Style::pretty));
    if (status->yt_dlp_ready) {
        EXPECT_EQ(mode_of(f.tools / "yt-dlp"), 0755u);
    }
    if (status->ffmpeg_ready) {
        EXPECT_EQ(mode_of(f.tools / "ffmpeg"), 0755u);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Bootstrap, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return case_name(info.param.name); });

TEST(BootstrapFailures, DataFolderUnresolvedCreatesNothing) {
    TempDir tmp;
    FakeApp app;
    // A usable data path is set although data_failure takes precedence in FakeApp, so the last
    // check can show that nothing was created there.
    app.data = tmp / "data";
    app.resources = tmp / "res";
    app.data_failure = "no home";
    auto status = tool_manager::bootstrap_tools(app);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "Failed to resolve app data dir: no home");
    EXPECT_FALSE(fs::exists(tmp / "data"));
}

TEST(BootstrapFailures, FileInPlaceOfToolsFolder) {
    TempDir tmp;
    FakeApp app;
    app.data = tmp / "data";
    app.resources = tmp / "res";
    // write_file also creates the data folder, so only the last step, making "tools", can fail.
    write_file(app.data / "tools", "a file");
    auto status = tool_manager::bootstrap_tools(app);
    ASSERT_FALSE(status.ok());
    // Only the text up to the system's reason is compared.
    const std::string prefix = "Cannot create tools dir '" + (app.data / "tools").string() + "': ";
    EXPECT_EQ(status.error().substr(0, prefix.size()), prefix);
    EXPECT_TRUE(fs::is_regular_file(app.data / "tools"));
}

TEST(BootstrapFailures, UnwritableStatusFileIsIgnored) {
    TempDir tmp;
    FakeApp app;
    app.data = tmp / "data";
    app.resources = tmp / "res";
    write_tool(app.data / "tools/yt-dlp", "1");
    fs::create_directories(app.data / "tools/tools.json");  // cannot be written, even by root
    auto status = tool_manager::bootstrap_tools(app);
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_TRUE(status->yt_dlp_ready);
    EXPECT_TRUE(fs::is_directory(app.data / "tools/tools.json"));
}

TEST(BootstrapFailures, DanglingLinkCountsAsMissing) {
    TempDir tmp;
    FakeApp app;
    app.data = tmp / "data";
    app.resources = tmp / "res";
    fs::create_directories(app.data / "tools");
    fs::create_symlink(tmp / "nowhere", app.data / "tools/yt-dlp");
    // The shipped copy's content is compared below with what replaced the link.
    write_tool(app.resources / "yt-dlp", "shipped");
    EXPECT_TRUE(tool_manager::ensure_bundled_tool(app, "yt-dlp", app.data / "tools/yt-dlp").ok());
    // The copy takes the link's place; nothing is created where it pointed.
    EXPECT_FALSE(fs::is_symlink(app.data / "tools/yt-dlp"));
    EXPECT_EQ(read_file(app.data / "tools/yt-dlp"), read_file(app.resources / "yt-dlp"));
    EXPECT_FALSE(fs::exists(tmp / "nowhere"));
}

TEST(BootstrapFailures, FolderAsShippedCopyStopsTheSearch) {
    TempDir tmp;
    FakeApp app;
    // The data folder stays unset, because the destination is passed in directly.
    app.resources = tmp / "res";
    fs::create_directories(app.resources / "bin/yt-dlp");
    // A working copy one step later in the search order: the error below shows that the folder
    // found in bin was taken as the match and this file was not tried.
    write_tool(app.resources / "yt-dlp", "direct");
    auto copied = tool_manager::copy_bundled_tool(app, "yt-dlp", tmp / "dest");
    ASSERT_FALSE(copied.ok());
    EXPECT_EQ(copied.error(), "Cannot copy '" + (app.resources / "bin/yt-dlp").string() + "' -> '" +
                                  (tmp / "dest").string() + "': Is a directory (os error 21)");
}

}  // namespace
