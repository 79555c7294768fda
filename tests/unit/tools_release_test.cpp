// The yt-dlp release service: reading the release answer, the requests, and the file protocol of
// yt-dlp.tmp / yt-dlp.bak.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>

#include "models/tool_state.hpp"
#include "services/tool_installer.hpp"
#include "services/updater.hpp"
#include "tools_support.hpp"

namespace {

using namespace tools_test;
namespace updater = pelmo::services::updater;

// ---- reading the release answer

struct ParseCase {
    const char* body;
    const char* error;  // nullptr: reads, giving tag "v1" and the assets a, b
};

// The rows with nullptr give the same release in different shapes: an object with extra keys,
// arrays whose place stands for the field, and an object with its keys reversed inside white
// space. The other rows spoil one thing and pin the exact text. A repeated `tag_name` is refused
// even though each value alone would do, and `["v1"]` is read as a record with one of its two
// elements.
const ParseCase kParseCases[] = {
    {R"({"tag_name":"v1","id":5,"author":{"x":[1,{"y":null}]},"assets":[{"name":"a","browser_download_url":"u1","size":3},{"name":"b","browser_download_url":"u2"}]})",
     nullptr},
    {R"(["v1",[["a","u1"],{"name":"b","browser_download_url":"u2"}]])", nullptr},
    {" \n{\"assets\":[{\"browser_download_url\":\"u1\",\"name\":\"a\"},[\"b\",\"u2\"]],\"tag_name\":\"v1\"}\n ", nullptr},
    {R"({"tag_name":"v1"})", "missing field `assets`"},
    {R"({"tag_name":5,"assets":[]})", "invalid type: integer `5`, expected a string"},
    {R"({"tag_name":null,"assets":[]})", "invalid type: null, expected a string"},
    {R"({"tag_name":"v1","assets":null})", "invalid type: null, expected a sequence"},
    {R"({"tag_name":"v1","assets":[{"name":"a"}]})", "missing field `browser_download_url`"},
    {R"({"tag_name":"v1","assets":[{"name":"a","browser_download_url":7}]})", "invalid type: integer `7`, expected a string"},
    {R"({"tag_name":"v1","tag_name":"v2","assets":[]})", "duplicate field `tag_name`"},
    {R"({"tag_name":"v1","assets":[],"assets":[]})", "duplicate field `assets`"},
    {R"({"tag_name":"v1","assets":[{"name":"a","name":"a","browser_download_url":"u1"}]})", "duplicate field `name`"},
    // A repeated key that is no field of the record is skipped, wherever it stands.
    {R"({"tag_name":"v1","author":{"login":"a","login":"b"},"x":1,"x":[],"assets":[{"name":"a","browser_download_url":"u1","uploader":{"id":1,"id":2}},{"name":"b","browser_download_url":"u2","size":1,"size":2}]})",
     nullptr},
    {R"({"tag_name":"v1","assets":[]} x)", "invalid JSON"},
    {R"(<html>rate limited</html>)", "invalid JSON"},
    {R"(["v1"])", "invalid length 1, expected struct GitHubRelease with 2 elements"},
};

TEST(ReleaseReading, Rules) {
    for (const auto& c : kParseCases) {
        auto release = updater::parse_release(c.body);
        if (!c.error) {
            ASSERT_TRUE(release.ok()) << c.body << ": " << release.error();
            EXPECT_EQ(release->tag_name, "v1");
            ASSERT_EQ(release->assets.size(), 2u) << c.body;
            EXPECT_EQ(release->assets[0].name, "a");
            EXPECT_EQ(release->assets[0].browser_download_url, "u1");
            EXPECT_EQ(release->assets[1].browser_download_url, "u2");
        } else {
            ASSERT_FALSE(release.ok()) << c.body;
            EXPECT_EQ(release.error(), c.error) << c.body;
        }
    }
}

// ---- the requests, against a loopback release API

class ReleaseService : public ::testing::Test {
protected:
    // The order matters: the server keeps its route file and its log in tmp, so tmp is built
    // before it and removed after it.
    TempDir tmp;
    HttpServer server{tmp.path()};
    FakeApp app;

    void SetUp() override { app.urls.github_api = server.base(); }

    // Writes the whole route table anew, so a second call in one test drops the routes set before
    // it, not just the release.
    void serve_release(const json& release, int status = 200) {
        server.set_routes({{updater::kReleasePath, {{"status", status}, {"body", release.dump()}}}});
    }
};

// The name must match whole: in the first row `yt-dlp_macos` and `yt-dlp.exe` come earlier and are
// passed over, giving u3. Of two assets with the same name the earlier one gives the url.
TEST_F(ReleaseService, PicksTheFirstAssetNamedExactlyYtDlp) {
    const std::vector<std::pair<std::vector<std::pair<std::string, std::string>>, std::string>> cases = {
        {{{"yt-dlp_macos", "u1"}, {"yt-dlp.exe", "u2"}, {"yt-dlp", "u3"}}, "u3"},
        {{{"yt-dlp", "first"}, {"yt-dlp", "second"}}, "first"},
    };
    for (const auto& [assets, expected] : cases) {
        serve_release(release_json("2025.01.15", assets));
        auto url = updater::get_download_url(app);
        ASSERT_TRUE(url.ok()) << url.error();
        EXPECT_EQ(*url, expected);
    }
    // Near misses: one differs in letter case, the other has a suffix. The release itself reads
    // well, so the error comes from the search and carries no parse prefix.
    serve_release(release_json("2025.01.15", {{"YT-DLP", "u"}, {"yt-dlp_linux", "v"}}));
    auto none = updater::get_download_url(app);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "Không tìm thấy asset yt-dlp trong release.");
}

TEST_F(ReleaseService, SendsTheTwoHeadersInOrder) {
    serve_release(release_json("x", {}));
    ASSERT_TRUE(updater::fetch_latest_tag(app).ok());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], updater::kReleasePath);
    std::vector<std::string> names;
    std::map<std::string, std::string> values;
    for (const auto& header : requests[0]["headers"]) {
        names.push_back(header[0]);
        values[header[0]] = header[1];
    }
    const auto ua = std::find(names.begin(), names.end(), "User-Agent");
    const auto accept = std::find(names.begin(), names.end(), "Accept");
    // Both must be found before they are compared: with Accept missing, its iterator would be
    // end() and User-Agent would still count as coming first.
    ASSERT_NE(ua, names.end());
    ASSERT_NE(accept, names.end());
    EXPECT_LT(ua, accept);
    EXPECT_EQ(values["User-Agent"], "qorva-pelmo-updater");
    EXPECT_EQ(values["Accept"], "application/vnd.github+json");
}

TEST_F(ReleaseService, TagIsTrimmedAndAssetsMustBeValid) {
    serve_release(release_json(" 2025.01.15\n", {}));
    auto tag = updater::fetch_latest_tag(app);
    ASSERT_TRUE(tag.ok()) << tag.error();
    EXPECT_EQ(*tag, "2025.01.15");

    // fetch_latest_tag gives back only the tag, yet the whole record has to read: without `assets`
    // the good tag is not returned, and the parser's text follows the service's own prefix.
    serve_release({{"tag_name", "2025.01.15"}});
    tag = updater::fetch_latest_tag(app);
    ASSERT_FALSE(tag.ok());
    EXPECT_EQ(tag.error(), "Không thể parse GitHub response: missing field `assets`");
}

TEST_F(ReleaseService, FailuresOfTheReleaseRequest) {
    // The body is a valid release, so only the status can cause the failure.
    serve_release(release_json("x", {}), 403);
    for (auto result : {updater::fetch_latest_tag(app), updater::get_download_url(app)}) {
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), "GitHub API lỗi: 403 Forbidden");
    }
    server.set_routes({{updater::kReleasePath, {{"status", 200}, {"body", "{\"tag_name\""}, {"truncate", true}}}});
    auto cut = updater::fetch_latest_tag(app);
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().rfind("Không thể parse GitHub response: ", 0), 0u) << cut.error();

    app.urls.github_api = "http://127.0.0.1:1";
    auto refused = updater::get_download_url(app);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().rfind("Không thể gọi GitHub API: ", 0), 0u) << refused.error();
}

TEST_F(ReleaseService, FailureStatusesAreAnsweredAtTheirHead) {
    // The server sends the head and then nothing: the body of a failure status is not waited for.
    server.set_routes({{updater::kReleasePath, {{"status", 404}, {"body", "gone"}, {"stall", true}}},
                       {"/asset", {{"status", 500}, {"body", "x"}, {"stall", true}}},
                       {"/archive", {{"status", 300}, {"body", "x"}, {"stall", true}}}});
    // The failure text of a fetch, "" when it succeeds.
    const auto failure = [](const auto& result) { return result ? std::string() : result.error(); };
    // The fetches are stored as functions and not run here, so that each one starts under its own
    // time limit below. They capture by reference the fixture and `failure`, which outlive the
    // calls. Status 300 is the first above the 2xx range: it too counts as a failure.
    const struct {
        std::function<std::string()> fetch;
        std::string error;
    } cases[] = {
        {[&] { return failure(updater::fetch_latest_tag(app)); }, "GitHub API lỗi: 404 Not Found"},
        {[&] { return failure(updater::download_asset(server.base() + "/asset", tmp / "asset")); },
         "Tải thất bại: 500 Internal Server Error"},
        {[&] { return failure(pelmo::services::tool_installer::download_archive(server.base() + "/archive")); },
         "Download failed with status: 300 Multiple Choices"},
    };
    for (const auto& c : cases) {
        // Run on another thread so that a fetch that waits for the stalled body fails the test by
        // its time limit. The future of std::async waits for its thread when destroyed, so after a
        // failed wait the test still ends only when the fetch returns.
        auto answer = std::async(std::launch::async, c.fetch);
        // Far below the minute after which a stalled transfer is given up.
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.error;
        EXPECT_EQ(answer.get(), c.error);
    }
}

TEST_F(ReleaseService, DownloadWritesTheWholeBodyRunnable) {
    server.set_routes({{"/yt-dlp", {{"body", "#!/bin/sh\necho 2025.02.02\n"}}},
                       {"/gone", {{"status", 404}}},
                       {"/cut", {{"body", "partial"}, {"truncate", true}}}});
    const fs::path dest = tmp / "yt-dlp.tmp";
    ASSERT_TRUE(updater::download_ytdlp(server.base() + "/yt-dlp", dest).ok());
    // HTTP carries no file mode, so the download has to set the execute bits itself; without them
    // verify_binary could not start the file.
    EXPECT_EQ(mode_of(dest), 0755u);
    auto version = updater::verify_binary(dest);
    ASSERT_TRUE(version.ok()) << version.error();
    EXPECT_EQ(*version, "2025.02.02");
    const auto requests = server.requests();
    EXPECT_EQ(requests.back()["path"], "/yt-dlp");
    bool has_agent = false;
    for (const auto& header : requests.back()["headers"]) {
        if (header[0] == "User-Agent") has_agent = header[1] == "qorva-pelmo-updater";
    }
    EXPECT_TRUE(has_agent);

    // A name not used yet: yt-dlp.tmp exists from the good download, so checking there that
    // nothing was created would not work.
    const fs::path other = tmp / "other.tmp";
    auto gone = updater::download_ytdlp(server.base() + "/gone", other);
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error(), "Tải thất bại: 404 Not Found");
    auto cut = updater::download_ytdlp(server.base() + "/cut", other);
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().rfind("Lỗi đọc response: ", 0), 0u) << cut.error();
    EXPECT_FALSE(fs::exists(other));  // the name is given only to a whole body

    // The answer is good but the parent folder is absent. It is not created, and errno 2 is passed
    // on in the text.
    auto no_folder = updater::download_ytdlp(server.base() + "/yt-dlp", tmp / "missing/yt-dlp.tmp");
    ASSERT_FALSE(no_folder.ok());
    EXPECT_EQ(no_folder.error(), "Không thể tạo file tạm: No such file or directory (os error 2)");
    auto refused = updater::download_ytdlp("http://127.0.0.1:1/yt-dlp", other);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().rfind("Không thể tải yt-dlp: ", 0), 0u) << refused.error();
}

// The four failures fall into two kinds: a program that ran and exited non-zero gives its trimmed
// stderr, and one that could not be started gives the system's error after a prefix. Success is
// checked with the download above.
TEST(VerifyBinary, Outcomes) {
    TempDir tmp;
    write_script(tmp / "silent", "exit 2");
    write_script(tmp / "noisy", "echo ' bad file ' >&2; exit 1");
    auto silent = updater::verify_binary(tmp / "silent");
    ASSERT_FALSE(silent.ok());
    EXPECT_EQ(silent.error(), "");
    auto noisy = updater::verify_binary(tmp / "noisy");
    ASSERT_FALSE(noisy.ok());
    EXPECT_EQ(noisy.error(), "bad file");
    auto missing = updater::verify_binary(tmp / "missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Không thể chạy file mới: No such file or directory (os error 2)");
    // The body would print a version if a shell ran it. The expected errno 8 shows that the start
    // is not retried through a shell.
    pelmo::testing::write_text_program(tmp / "text", "echo 2025.03.03");
    auto text = updater::verify_binary(tmp / "text");
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), "Không thể chạy file mới: Exec format error (os error 8)");
}

// ---- replacement and rollback: the files before and after

using Files = std::map<std::string, std::string>;  // name -> content; "<dir>" makes a non-empty folder

// The folder is given a file inside because a plain remove deletes an empty folder but fails on a
// full one, so the name stays blocked.
void lay_out(const fs::path& dir, const Files& files) {
    for (const auto& [name, content] : files) {
        if (content == "<dir>") write_file(dir / name / "inside", "x");
        else write_file(dir / name, content);
    }
}

// Looks at the three names of the protocol only; a missing one gets no key, so comparing the maps
// also proves absence. Folders are tested first, as exists() is true for them too and they cannot
// be read as files.
Files read_back(const fs::path& dir) {
    Files out;
    for (const char* name : {"yt-dlp", "yt-dlp.tmp", "yt-dlp.bak"}) {
        if (fs::is_directory(dir / name)) out[name] = "<dir>";
        else if (fs::exists(dir / name)) out[name] = read_file(dir / name);
    }
    return out;
}

struct SwapCase {
    const char* name;
    bool rollback;  // else replace_binary
    Files before;
    std::string error;  // "" for success; a prefix of the error text otherwise
    Files after;
};

// A successful replacement leaves yt-dlp alone, with no .tmp or .bak; a refused one leaves the
// folder as it was, the stale backup included. Rollback discards yt-dlp.tmp in every row that has
// it, even when the restore fails, and puts whatever yt-dlp.bak holds over the current tool: `cur`
// with `stale` behind it becomes `stale`. A backup that cannot be restored stays, so the old tool
// is not lost.
const SwapCase kSwapCases[] = {
    {"replace with a previous tool", false, {{"yt-dlp", "old"}, {"yt-dlp.tmp", "new"}}, "", {{"yt-dlp", "new"}}},
    {"replace without a previous tool", false, {{"yt-dlp.tmp", "new"}}, "", {{"yt-dlp", "new"}}},
    {"replace drops a stale backup", false, {{"yt-dlp", "old"}, {"yt-dlp.tmp", "new"}, {"yt-dlp.bak", "stale"}}, "",
     {{"yt-dlp", "new"}}},
    {"replace without a download", false, {{"yt-dlp", "old"}, {"yt-dlp.bak", "stale"}}, "File tạm không tồn tại.",
     {{"yt-dlp", "old"}, {"yt-dlp.bak", "stale"}}},
    {"replace whose backup cannot be made", false, {{"yt-dlp", "old"}, {"yt-dlp.tmp", "new"}, {"yt-dlp.bak", "<dir>"}},
     "Không thể backup bản cũ: ", {{"yt-dlp", "old"}, {"yt-dlp.tmp", "new"}, {"yt-dlp.bak", "<dir>"}}},
    {"rollback without a backup", true, {{"yt-dlp", "cur"}, {"yt-dlp.tmp", "new"}}, "", {{"yt-dlp", "cur"}}},
    {"rollback with nothing to do", true, {{"yt-dlp", "cur"}}, "", {{"yt-dlp", "cur"}}},
    {"rollback after a failed install rename", true, {{"yt-dlp.tmp", "new"}, {"yt-dlp.bak", "old"}}, "",
     {{"yt-dlp", "old"}}},
    {"rollback restores a left-over backup", true, {{"yt-dlp", "cur"}, {"yt-dlp.bak", "stale"}}, "",
     {{"yt-dlp", "stale"}}},
    {"rollback whose restore fails", true, {{"yt-dlp", "<dir>"}, {"yt-dlp.tmp", "new"}, {"yt-dlp.bak", "old"}},
     "Không thể khôi phục bản cũ: ", {{"yt-dlp", "<dir>"}, {"yt-dlp.bak", "old"}}},
};

TEST(Replacement, StateTable) {
    for (const auto& c : kSwapCases) {
        TempDir tmp;
        lay_out(tmp.path(), c.before);
        auto result = c.rollback ? updater::rollback(tmp.path()) : updater::replace_binary(tmp.path());
        if (c.error.empty()) {
            EXPECT_TRUE(result.ok()) << c.name << ": " << result.error();
        } else {
            ASSERT_FALSE(result.ok()) << c.name;
            EXPECT_EQ(result.error().substr(0, c.error.size()), c.error) << c.name;
        }
        EXPECT_EQ(read_back(tmp.path()), c.after) << c.name;
    }
}

// ---- tools.json after an update

TEST(SaveToolStatus, ProbesFfmpegAgain) {
    struct Case {
        std::string ffmpeg;  // script body; "" leaves ffmpeg missing
        std::optional<std::string> version;
    };
    // ffmpeg counts as ready only with text on the first line of its standard output. A blank
    // first line gives no version although the second line names one; in the last row the line is
    // cut at the newline and trimmed, so `ffmpeg version 9 \r` gives `ffmpeg version 9`.
    const Case cases[] = {
        {"", std::nullopt},
        {"exit 0", std::nullopt},
        {"printf '\\nffmpeg version 9\\n'", std::nullopt},
        {"echo oops >&2; exit 1", std::nullopt},
        {"printf 'ffmpeg version 9 \\r\\nmore\\n'", "ffmpeg version 9"},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        if (!c.ffmpeg.empty()) write_script(tmp / "ffmpeg", c.ffmpeg);
        // No yt-dlp is placed in the folder: the version passed in is written with ready true
        // although the tool is not there.
        ASSERT_TRUE(updater::save_tool_status(tmp.path(), "2025.03.03").ok());
        // The whole file is compared as text, so key order, two-space indent and the lack of a
        // final newline are all fixed. Without a version, null, false and the error text go
        // together; with one, the error is null. The paths are pasted in unescaped, which needs a
        // temporary folder whose name has no quote or backslash.
        const std::string expected = "{\n  \"platform\": \"" + std::string(pelmo::models::kPlatformName) +
                                     "\",\n  \"yt_dlp_version\": \"2025.03.03\",\n  \"yt_dlp_ready\": true,\n"
                                     "  \"yt_dlp_path\": \"" + (tmp / "yt-dlp").string() +
                                     "\",\n  \"yt_dlp_error\": null,\n  \"ffmpeg_version\": " +
                                     (c.version ? "\"" + *c.version + "\"" : "null") + ",\n  \"ffmpeg_ready\": " +
                                     (c.version ? "true" : "false") + ",\n  \"ffmpeg_path\": \"" +
                                     (tmp / "ffmpeg").string() + "\",\n  \"ffmpeg_error\": " +
                                     (c.version ? "null" : "\"ffmpeg chưa sẵn sàng.\"") + ",\n  \"tools_dir\": \"" +
                                     tmp.path().string() + "\"\n}";
        EXPECT_EQ(read_file(tmp / "tools.json"), expected) << c.ffmpeg;
    }
    TempDir tmp;
    fs::create_directories(tmp / "tools.json");
    auto blocked = updater::save_tool_status(tmp.path(), "1");
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error().rfind("Không thể ghi tools.json: ", 0), 0u) << blocked.error();
}

}  // namespace
