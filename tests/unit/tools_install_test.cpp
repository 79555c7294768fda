// Installing the tools: ZIP reading for ffmpeg, the archive download, yt-dlp with verification.
#include <gtest/gtest.h>

#include "services/tool_installer.hpp"
#include "services/updater.hpp"
#include "tools_support.hpp"

namespace {

using namespace tools_test;
namespace installer = pelmo::services::tool_installer;

// Checks tool installs from two sides: extracting one file from ZIP bytes, and whole installs
// against a test server. The extraction tests describe archives as JSON entry lists, which
// make_zip turns into bytes for extract_zip_binary. The Install tests set routes on the server
// first and then call install_tool, so the same extraction errors surface there through a
// download. Most failure tests put an older file in place beforehand and expect it unchanged
// afterwards, with no stray file beside it.
const std::string kBinary = "#!/bin/sh\necho 'ffmpeg version 9.9'\n";

// The default data tells a right match from a wrong one: "ffmpeg" and "bin/ffmpeg" carry kBinary,
// while "readme.txt" carries "other readme.txt". `extra` is merged last, so it can replace the
// data or method as well as add flags.
json entry(const std::string& name, const std::string& method = "deflate", json extra = json::object()) {
    json e = {{"name", name}, {"data", name == "ffmpeg" || name.ends_with("/ffmpeg") ? kBinary : "other " + name},
              {"method", method}};
    e.update(extra);
    return e;
}

// Names in `dir` besides the archives and ffmpeg: temporary files left behind.
std::string leftovers(const fs::path& dir) {
    // Archives are skipped because the tests write them into the same folder as the target. Names
    // are joined in directory order, which is unspecified, so the result suits a check for
    // emptiness and a failure message.
    std::string names;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name != "ffmpeg" && !name.ends_with(".zip")) names += name + " ";
    }
    return names;
}

const std::string kMissing = "Cannot find 'ffmpeg' inside the downloaded ZIP archive.";

struct ZipCase {
    const char* name;
    json entries;
    std::string error;  // "" extracts kBinary; else the error text, or its prefix ending in ": " or "'"
};

std::vector<ZipCase> zip_cases() {
    std::vector<ZipCase> cases;
    // The unwanted entry comes first and uses the same method, so the walk has to get past it
    // before it reaches ffmpeg.
    for (const char* method : {"stored", "deflate", "bzip2", "lzma", "xz", "zstd"})
        cases.push_back({method, json::array({entry("readme.txt", method), entry("ffmpeg", method)}), ""});
    cases.push_back({"nested entry", json::array({entry("bin/ffmpeg")}), ""});
    for (const char* method : {"stored", "deflate"})
        cases.push_back({"sizes in data descriptors", json::array({entry("readme.txt", method, {{"descriptor", true}}),
                                                                   entry("ffmpeg", method, {{"descriptor", true}})}),
                         ""});
    cases.push_back({"zip64 entry", json::array({entry("a", "stored", {{"zip64", true}}),
                                                 entry("ffmpeg", "deflate", {{"zip64", true}})}),
                     ""});
    // The folder's name with its slash is not the wanted file, so the walk must go on to
    // "x/ffmpeg".
    cases.push_back({"folder entry is passed over",
                     json::array({entry("ffmpeg/", "stored", {{"data", ""}}), entry("x/ffmpeg")}), ""});
    // The walk stops at the first match, so an entry behind it that cannot be opened does no harm.
    // The next case swaps the order and fails.
    cases.push_back({"encrypted entry after the wanted one",
                     json::array({entry("ffmpeg"), entry("secret", "stored", {{"encrypted", true}})}), ""});
    cases.push_back({"encrypted entry before the wanted one",
                     json::array({entry("secret", "stored", {{"encrypted", true}}), entry("ffmpeg")}),
                     "Cannot read ZIP entry: "});
    // Like encryption, this method makes opening the entry fail, which ends the walk although a
    // readable ffmpeg follows.
    cases.push_back({"deflate64 entry before the wanted one",
                     json::array({entry("docs", "deflate64"), entry("ffmpeg")}), "Cannot read ZIP entry: "});
    // Only opening an entry may end the walk; damaged data ends it only in the wanted entry.
    for (const char* method : {"deflate", "bzip2", "lzma", "xz", "zstd"})
        cases.push_back({method, json::array({entry("readme.txt", method, {{"bad_data", true}}), entry("ffmpeg")}), ""});
    // The expected text stops at the quote because the target path follows it, and that path
    // differs with each temporary folder.
    cases.push_back({"damaged data in the wanted entry", json::array({entry("ffmpeg", "deflate", {{"bad_data", true}})}),
                     "Cannot extract '"});
    cases.push_back({"empty archive", json::array(), "Cannot find 'ffmpeg' inside the downloaded ZIP archive."});
    // Central directory damage fails the whole archive at opening, even with the ffmpeg entry
    // intact. Damaged data in readme.txt, by contrast, is tolerated above.
    cases.push_back({"damaged central directory entry",
                     json::array({entry("readme.txt", "deflate", {{"bad_central", true}}), entry("ffmpeg")}),
                     "Cannot open downloaded ZIP archive: "});
    cases.push_back({"central directory damaged throughout",
                     json::array({entry("readme.txt", "deflate", {{"bad_central", true}}),
                                  entry("ffmpeg", "deflate", {{"bad_central", true}})}),
                     "Cannot open downloaded ZIP archive: "});
    cases.push_back({"name in capitals", json::array({entry("FFMPEG")}),
                     "Cannot find 'ffmpeg' inside the downloaded ZIP archive."});
    // The last part of this name is "..", so the "ffmpeg" before it must not count as the file
    // name.
    cases.push_back({"dot-dot is no name", json::array({entry("ffmpeg/..")}),
                     "Cannot find 'ffmpeg' inside the downloaded ZIP archive."});
    // Only a regular file whose stored name ends in exactly "ffmpeg" answers; links, devices and FIFOs
    // are passed over as any other name is.
    const json link = entry("ffmpeg", "stored", {{"mode", 0120777}, {"data", "/usr/bin/ffmpeg"}});
    cases.push_back({"symbolic link", json::array({link}), kMissing});
    // The leading octal digits hold the Unix file type: 020000 is a character device, 010000 a
    // FIFO and 0120000 the symbolic link above. The 0755 part is plain permissions.
    cases.push_back({"character device", json::array({entry("ffmpeg", "stored", {{"mode", 020755}})}), kMissing});
    cases.push_back({"FIFO", json::array({entry("ffmpeg", "deflate", {{"mode", 010755}})}), kMissing});
    cases.push_back({"link passed over for the file after it", json::array({link, entry("bin/ffmpeg")}), ""});
    // 0755 has no type bits at all, and such an entry must still be extracted.
    cases.push_back({"mode without a type is a file", json::array({entry("ffmpeg", "deflate", {{"mode", 0755}})}), ""});
    // The explicit length keeps the NUL: 6 letters, the NUL and 4 more characters make 11. Without
    // it the string would end at "ffmpeg" and match. The data is set by hand, as entry() would not
    // give this name kBinary.
    cases.push_back({"NUL in the stored name", json::array({entry(std::string("ffmpeg\0.txt", 11), "deflate", {{"data", kBinary}})}),
                     kMissing});
    cases.push_back({"backslash is no separator", json::array({entry("bin\\ffmpeg", "deflate", {{"data", kBinary}})}), kMissing});
    // The name in the central directory decides, so a local header saying "ffmpeg" does not make
    // readme.txt a match.
    cases.push_back({"local header names another entry",
                     json::array({entry("readme.txt", "deflate", {{"local_name", "ffmpeg"}, {"data", kBinary}})}), kMissing});
    return cases;
}

// ASSERT leaves the whole test, so a case with the wrong outcome also stops the cases after it.
// EXPECT lets the loop go on.
TEST(ExtractZipBinary, Fixtures) {
    for (const auto& c : zip_cases()) {
        TempDir tmp;
        const std::string bytes = make_zip(tmp / "a.zip", c.entries);
        // The older file shows both outcomes: success must overwrite it, failure must leave it as
        // it was.
        write_file(tmp / "ffmpeg", "previous");
        auto extracted = installer::extract_zip_binary(bytes, "ffmpeg", tmp / "ffmpeg");
        if (c.error.empty()) {
            ASSERT_TRUE(extracted.ok()) << c.name << ": " << extracted.error();
            EXPECT_EQ(read_file(tmp / "ffmpeg"), kBinary) << c.name;
        } else {
            ASSERT_FALSE(extracted.ok()) << c.name;
            // An expected text ending in ": " or "'" is compared as a prefix, for example the 16
            // characters of "Cannot extract '". An actual error shorter than that just compares
            // unequal, since substr stops at its end.
            if (c.error.ends_with(": ") || c.error.ends_with("'")) EXPECT_EQ(extracted.error().substr(0, c.error.size()), c.error) << c.name;
            else EXPECT_EQ(extracted.error(), c.error) << c.name;
            EXPECT_EQ(read_file(tmp / "ffmpeg"), "previous") << c.name;
        }
        EXPECT_EQ(leftovers(tmp.path()), "") << c.name;
    }
}

TEST(ExtractZipBinary, DamagedOrMissingTargets) {
    TempDir tmp;
    auto html = installer::extract_zip_binary("<html><body>Not a zip</body></html>", "ffmpeg", tmp / "ffmpeg");
    ASSERT_FALSE(html.ok());
    // rfind with position 0 can match only at the start, so this is a prefix test that does not
    // search the rest.
    EXPECT_EQ(html.error().rfind("Cannot open downloaded ZIP archive: ", 0), 0u) << html.error();

    // A checksum failure keeps the previous ffmpeg: the extraction goes through a temporary file.
    const std::string bad = make_zip(tmp / "bad.zip", json::array({entry("ffmpeg", "deflate", {{"bad_crc", true}})}));
    write_file(tmp / "ffmpeg", "previous");
    auto crc = installer::extract_zip_binary(bad, "ffmpeg", tmp / "ffmpeg");
    ASSERT_FALSE(crc.ok());
    // The message names the final target, not the temporary file the data went through.
    EXPECT_EQ(crc.error().rfind("Cannot extract '" + (tmp / "ffmpeg").string() + "': ", 0), 0u) << crc.error();
    EXPECT_EQ(read_file(tmp / "ffmpeg"), "previous");
    EXPECT_EQ(leftovers(tmp.path()), "");

    const std::string good = make_zip(tmp / "good.zip", json::array({entry("ffmpeg")}));
    // The archive is good here; only the target's parent folder is absent. Extraction reports this
    // and does not create the folder.
    auto nowhere = installer::extract_zip_binary(good, "ffmpeg", tmp / "missing/ffmpeg");
    ASSERT_FALSE(nowhere.ok());
    EXPECT_EQ(nowhere.error(),
              "Cannot create '" + (tmp / "missing/ffmpeg").string() + "': No such file or directory (os error 2)");
}

// Data before the archive, as in a self-extracting one, moves every entry: each is still tied to its
// stored name.
TEST(ExtractZipBinary, DataBeforeTheArchive) {
    TempDir tmp;
    // The 17 bytes in front are not counted in the archive's own offsets, so each recorded
    // position is 17 too low in the joined string.
    const std::string bytes = "#!/bin/sh\nexit 1\n" + make_zip(tmp / "a.zip", json::array({entry("readme.txt"), entry("bin/ffmpeg")}));
    ASSERT_TRUE(installer::extract_zip_binary(bytes, "ffmpeg", tmp / "ffmpeg").ok());
    EXPECT_EQ(read_file(tmp / "ffmpeg"), kBinary);
}

// The limit is inclusive: 65536 bytes pass and 65537 fail. The third case states 100 bytes but
// inflates to 1048576, so the count has to come from the real output and not from the header.
TEST(ExtractZipBinary, InflatedSizeIsCapped) {
    struct Case {
        const char* name;
        json entry;
        std::uint64_t inflated;  // 0 when the limit refuses it
    };
    const std::uint64_t limit = 65536;
    const Case cases[] = {
        {"exactly the limit", {{"name", "ffmpeg"}, {"zeros", limit}}, limit},
        {"a byte past it", {{"name", "ffmpeg"}, {"zeros", limit + 1}}, 0},
        {"stated size far below the true one", {{"name", "ffmpeg"}, {"zeros", 1 << 20}, {"stated_size", 100}}, 0},
        {"stored past it", {{"name", "ffmpeg"}, {"data", std::string(limit + 1, 'x')}}, 0},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        const std::string bytes = make_zip(tmp / "a.zip", json::array({c.entry}));
        write_file(tmp / "ffmpeg", "previous");
        // The small limit goes in as the fourth argument, which keeps these cases quick.
        auto extracted = installer::extract_zip_binary(bytes, "ffmpeg", tmp / "ffmpeg", limit);
        if (c.inflated) {
            ASSERT_TRUE(extracted.ok()) << c.name << ": " << extracted.error();
            EXPECT_EQ(fs::file_size(tmp / "ffmpeg"), c.inflated) << c.name;
        } else {
            ASSERT_FALSE(extracted.ok()) << c.name;
            EXPECT_EQ(extracted.error(), "Cannot extract '" + (tmp / "ffmpeg").string() + "': the entry inflates to more than 65536 bytes")
                << c.name;
            EXPECT_EQ(read_file(tmp / "ffmpeg"), "previous") << c.name;
        }
        EXPECT_EQ(leftovers(tmp.path()), "") << c.name;
    }
}

TEST(MarkExecutable, ModeAndMissingFile) {
    TempDir tmp;
    write_file(tmp / "tool", "x");
    ASSERT_TRUE(installer::mark_executable(tmp / "tool").ok());
    EXPECT_EQ(mode_of(tmp / "tool"), 0755u);
    auto missing = installer::mark_executable(tmp / "none");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Cannot inspect '" + (tmp / "none").string() + "': No such file or directory (os error 2)");
}

// TEST_F derives each test from this class, so the protected members of ToolsSetup can be used
// directly in the test bodies.
class Install : public ::testing::Test, protected ToolsSetup {};

// Tool names are matched exactly: a trailing space or capitals are enough to be refused.
TEST_F(Install, UnsupportedNamesStillCreateTheFolder) {
    for (const std::string name : {"yt-dlp ", "FFMPEG", ""}) {
        auto result = installer::install_tool(app, name);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), "Unsupported tool: " + name);
        EXPECT_TRUE(fs::is_directory(tools));
    }
    // The refusal comes before any network traffic.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Install, FfmpegFromTheArchiveService) {
    // The comma operator runs make_zip for the file it writes, drops the returned bytes and keeps
    // the path, which the route then serves as its body.
    const std::string zip = (make_zip(tmp / "ff.zip", json::array({entry("bin/ffmpeg", "bzip2")})), (tmp / "ff.zip").string());
    server.set_routes({{"/ffmpeg/getrelease/zip", {{"body_file", zip}}}});
    ASSERT_TRUE(installer::install_tool(app, "ffmpeg").ok());
    EXPECT_EQ(read_file(tools / "ffmpeg"), kBinary);
    EXPECT_EQ(mode_of(tools / "ffmpeg"), 0755u);
    bool agent = false;
    const auto requests = server.requests();
    // Headers are name and value pairs. The last request is the one inspected, and one matching
    // pair is enough.
    for (const auto& header : requests.back()["headers"])
        agent = agent || (header[0] == "User-Agent" && header[1] == "qorva-pelmo-tool-installer");
    EXPECT_TRUE(agent);
}

TEST_F(Install, FfmpegFailuresKeepThePreviousFile) {
    write_file(tools / "ffmpeg", "previous");
    struct Case {
        json route;
        std::string error;
    };
    // The cases fail at successive stages: the status, the opening of the archive, and the reading
    // of the body. Errors are compared as prefixes, since the last two go on with a detail.
    const Case cases[] = {
        {{{"status", 404}}, "Download failed with status: 404 Not Found"},
        {{{"status", 599}}, "Download failed with status: 599 <unknown status code>"},
        {{{"body", "<html>moved</html>"}}, "Cannot open downloaded ZIP archive: "},
        {{{"body", "PK"}, {"truncate", true}}, "Cannot read download response: "},
    };
    for (const auto& c : cases) {
        server.set_routes({{"/ffmpeg/getrelease/zip", c.route}});
        auto result = installer::install_tool(app, "ffmpeg");
        ASSERT_FALSE(result.ok()) << c.error;
        EXPECT_EQ(result.error().substr(0, c.error.size()), c.error);
        EXPECT_EQ(read_file(tools / "ffmpeg"), "previous");
    }
    // Port 1 on the loopback address should have no listener, so connecting fails before there is
    // a status. This comes after the loop because it redirects `app` for the rest of the test.
    app.urls.ffmpeg_archive = "http://127.0.0.1:1/ffmpeg/getrelease/zip";
    auto refused = installer::install_tool(app, "ffmpeg");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().rfind("Download failed: ", 0), 0u) << refused.error();
}

// A small archive that inflates past 1 GiB: the cap holds at its real size, end to end.
TEST_F(Install, FfmpegPastOneGibibyteIsRefused) {
    write_file(tools / "ffmpeg", "previous");
    // One byte over the cap, made of zeros so that it compresses well. install_tool takes no limit
    // argument, so the entry must really be this large.
    make_zip(tmp / "bomb.zip", json::array({{{"name", "ffmpeg"}, {"zeros", installer::kMaxExtracted + 1}}}));
    // Below 2 MiB (2097152 bytes) on disk, so the refusal cannot be put down to a large download.
    EXPECT_LT(fs::file_size(tmp / "bomb.zip"), 2u << 20);
    server.set_routes({{"/ffmpeg/getrelease/zip", {{"body_file", (tmp / "bomb.zip").string()}}}});
    auto result = installer::install_tool(app, "ffmpeg");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Cannot extract '" + (tools / "ffmpeg").string() + "': the entry inflates to more than 1073741824 bytes");
    EXPECT_EQ(read_file(tools / "ffmpeg"), "previous");
    EXPECT_EQ(leftovers(tools), "");
}

TEST_F(Install, YtdlpIsVerifiedBeforeItReplacesTheOldOne) {
    write_tool(tools / "yt-dlp", "2024.12.23");
    server.set_routes({{pelmo::services::updater::kReleasePath,
                        {{"body", release_json("2025.01.15", {{"yt-dlp", "{base}/dl/yt-dlp"}}).dump()}}},
                       {"/dl/yt-dlp", {{"body", "#!/bin/sh\necho 'not for this machine' >&2\nexit 1\n"}}}});
    // The downloaded script exits with 1, and what it wrote to stderr becomes the reason in the
    // error.
    auto bad = installer::install_tool(app, "yt-dlp");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "Downloaded yt-dlp is invalid: not for this machine");
    EXPECT_FALSE(fs::exists(tools / "yt-dlp.tmp"));
    // This is the script write_tool made for version 2024.12.23, so the old tool survives byte for
    // byte.
    EXPECT_EQ(read_file(tools / "yt-dlp"), "#!/bin/sh\nprintf '%s\\n' '2024.12.23'\n");

    // Same release and version as before; only the served script differs, and this one runs and
    // prints the version.
    server.set_routes({{pelmo::services::updater::kReleasePath,
                        {{"body", release_json("2025.01.15", {{"yt-dlp", "{base}/dl/yt-dlp"}}).dump()}}},
                       {"/dl/yt-dlp", {{"body", "#!/bin/sh\necho 2025.01.15\n"}}}});
    ASSERT_TRUE(installer::install_tool(app, "yt-dlp").ok());
    EXPECT_EQ(read_file(tools / "yt-dlp"), "#!/bin/sh\necho 2025.01.15\n");
    EXPECT_EQ(mode_of(tools / "yt-dlp"), 0755u);
    EXPECT_FALSE(fs::exists(tools / "yt-dlp.tmp"));
    // After a successful replacement neither the temporary download nor a backup of the old tool
    // remains.
    EXPECT_FALSE(fs::exists(tools / "yt-dlp.bak"));
}

}  // namespace
