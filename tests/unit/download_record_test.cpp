// yt-dlp's record of the finished file: one JSON string per line, read back into the path's bytes.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "services/download_record.hpp"

namespace pelmo::testing {
namespace {

namespace dm = services::download_manager;

// Each line goes to decode_record_line without its line end. The results compare as optionals, so
// a refusal differs from a path that is empty.
TEST(DownloadRecord, ALineIsTheBytesOfThePath) {
    struct Case {
        const char* name;
        std::string line;
        std::optional<std::string> path;  // nothing: refused
    };
    const std::vector<Case> cases = {
        {"plain", R"("/home/u/Downloads/clip.mp3")", "/home/u/Downloads/clip.mp3"},
        {"quotes, backslash, slash", R"("/d/a \"b\" \\ c\/d.mp4")", "/d/a \"b\" \\ c/d.mp4"},
        {"non-ASCII as \\u escapes", R"("/d/\u0110\u00e0 N\u1eb5ng.mp3")", "/d/\xC4\x90\xC3\xA0 N\xE1\xBA\xB5ng.mp3"},
        {"a pair beyond the first plane", R"("/d/\ud83c\udfb5.m4a")", "/d/\xF0\x9F\x8E\xB5.m4a"},
        {"upper-case hex", R"("/d/\uD83C\uDFB5.m4a")", "/d/\xF0\x9F\x8E\xB5.m4a"},
        // Python writes a byte of the name that is not UTF-8 as a lone surrogate: it is that byte again.
        {"bytes that are not UTF-8", R"("/d/caf\udce9 \udcff\udc80.mp4")", "/d/caf\xE9 \xFF\x80.mp4"},
        // A title's line feed stays inside the one value.
        {"line feed and tab in a title", R"("/d/one\ntwo\tthree\r.mp4")", "/d/one\ntwo\tthree\r.mp4"},
        {"empty string", R"("")", ""},
        {"no quotes", "/d/clip.mp3", std::nullopt},
        {"unclosed", R"("/d/clip.mp3)", std::nullopt},
        {"a quote inside", R"("/d/a"b.mp3")", std::nullopt},
        {"a raw control character", "\"/d/a\x01.mp3\"", std::nullopt},
        {"a raw line feed", "\"/d/a\nb.mp3\"", std::nullopt},
        {"unknown escape", R"("/d/\x41.mp3")", std::nullopt},
        {"short \\u", R"("/d/\u00e")", std::nullopt},
        {"not hex", R"("/d/\u00g9.mp3")", std::nullopt},
        {"a NUL", R"("/d/thesis.odt\u0000/x.mp3")", std::nullopt},
        {"a high surrogate alone", R"("/d/\ud83c.mp3")", std::nullopt},
        {"a high surrogate before a non-low", R"("/d/\ud83c\u0041.mp3")", std::nullopt},
        {"a low surrogate that stands for no byte", R"("/d/\udc41.mp3")", std::nullopt},
        {"a trailing backslash", R"("/d/\")", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dm::decode_record_line(c.line), c.path);
    }
}

// Lines that do not decode are passed over, so damage after a good line does not hide that line.
TEST(DownloadRecord, TheLastLineThatReadsWins) {
    EXPECT_EQ(dm::last_recorded_path("\"/d/a.mp4\"\n\"/d/b.mp4\"\n"), "/d/b.mp4");
    // A carriage return before the line feed is not part of the value.
    EXPECT_EQ(dm::last_recorded_path("\"/d/a.mp4\"\r\nnot json\n\n"), "/d/a.mp4");
    // The last line lacks its closing quote, as after an interrupted write, and the one before it
    // counts.
    EXPECT_EQ(dm::last_recorded_path("\"/d/a.mp4\"\n\"/d/cut"), "/d/a.mp4");
    EXPECT_EQ(dm::last_recorded_path(""), std::nullopt);
    // decode_record_line accepts the empty string, but here an empty path counts as no record.
    EXPECT_EQ(dm::last_recorded_path("\"\"\n"), std::nullopt);
    // The length 9 is explicit because the conversion from a plain literal would stop at the NUL
    // and test an unclosed line instead.
    EXPECT_EQ(dm::last_recorded_path(std::string("\"/d/a\0b\"\n", 9)), std::nullopt);
}

}  // namespace
}  // namespace pelmo::testing
