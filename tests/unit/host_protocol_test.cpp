/*
 * Runs pelmo-host as a separate process and checks what it writes: one JSON answer for each
 * request line, in the order of the requests, and the entries of app.log. Tests that need only the
 * answers hand the whole input to run_host, which waits for the process to end and splits its
 * output. Tests that look at the log hold a HostSession open instead and poll the log folder,
 * because entries may still be on their way when an answer arrives. Each test has its own
 * temporary folder, so settings, tools and logs do not mix.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string_view>

#include "support_host.hpp"
#include "test_support.hpp"
#include "utils/process.hpp"

using pelmo::testing::TempDir;
using pelmo::testing::read_file;
using pelmo::testing::write_file;

namespace {

// An app.log entry: "2026-01-01T00:00:00.000000Z  INFO text", a UTC time and a level of five.
bool is_log_entry(std::string_view line) {
    // A '0' here stands for any digit, while the other characters must match as they are. Digits
    // are not checked for range, so a month of 13 would pass.
    constexpr std::string_view shape = "0000-00-00T00:00:00.000000Z ";
    // The shape takes 28 characters; the level and the space after it take six more. Shorter lines
    // are turned away first, which keeps the indexes below within the line, the last one being 33.
    if (line.size() < shape.size() + 6) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (shape[i] == '0' ? !digit : line[i] != shape[i]) return false;
    }
    const std::string_view level = line.substr(shape.size(), 5);
    // Levels are padded on the left to five characters, so " INFO" carries a space of its own and
    // follows the time after two spaces.
    const bool known = level == "TRACE" || level == "DEBUG" || level == " INFO" || level == " WARN" || level == "ERROR";
    return known && line[shape.size() + 5] == ' ';
}

// Runs pelmo-host over `input` lines and answers its output lines.
std::vector<std::string> run_host(const TempDir& tmp, const std::string& input) {
    write_file(tmp.path() / "in.txt", input);
    const std::string command = "cat '" + (tmp.path() / "in.txt").string() + "' | " + PELMO_HOST_BINARY + " --data-dir '" + (tmp.path() / "data").string() +
                                "' --resource-dir '" + (tmp.path() / "res").string() + "' > '" + (tmp.path() / "out.txt").string() + "'";
    // A pipeline's status is that of its last command, so this checks that the host itself ended
    // with 0 once cat closed the pipe. The output file is complete by then.
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::vector<std::string> lines;
    std::string text = read_file(tmp.path() / "out.txt");
    std::size_t start = 0, end;
    while ((end = text.find('\n', start)) != std::string::npos) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    // What follows the last line feed would be left over: "a\nb" stops with start at 2 of 3
    // characters and fails here.
    EXPECT_EQ(start, text.size()) << "every line ends in a line feed";
    return lines;
}

}  // namespace

TEST(HostProtocol, AnswersInOrderAndSurvivesBadLines) {
    TempDir tmp;
    auto lines = run_host(tmp,
                          "{\"id\":1,\"cmd\":\"get_settings\",\"args\":{}}\n"
                          "not json\n"
                          "[1,2]\n"
                          "{\"id\":2,\"cmd\":\"get_settings\"}\n"
                          "{\"id\":3,\"cmd\":\"no_such\",\"args\":{}}\n"
                          "{\"id\":\"s\",\"cmd\":\"cancel_download\",\"args\":{\"x\":1}}\n"
                          "{\"id\":4,\"cmd\":\"analyze_video\",\"args\":{\"url\":7}}\n");
    ASSERT_EQ(lines.size(), 7u);
    // The test never writes config.json; the host leaves it there with the defaults, indented by
    // two spaces and without a line feed at the end.
    const std::string defaults = read_file(tmp.path() / "data" / "config.json");
    EXPECT_EQ(defaults.rfind("{\n  \"download_dir\": ", 0), 0u);
    EXPECT_EQ(defaults.back(), '}');
    EXPECT_EQ(lines[0].rfind(R"({"id":1,"ok":true,"value":{"download_dir":)", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], R"({"id":null,"ok":false,"error":"invalid request: not a JSON value"})");
    EXPECT_EQ(lines[2], R"({"id":null,"ok":false,"error":"invalid request: expected a JSON object"})");
    // The line did carry the id 2, yet the answer has null: a line that does not read as a whole
    // request gets no id back. From the next answer on the request was read, so errors keep their
    // id.
    EXPECT_EQ(lines[3], R"({"id":null,"ok":false,"error":"invalid request: missing `args`"})");
    EXPECT_EQ(lines[4], R"({"id":3,"ok":false,"error":"Command no_such not found"})");
    // An id may be a string and comes back as one. The argument "x" does not make the call fail.
    EXPECT_EQ(lines[5], R"({"id":"s","ok":true,"value":null})");
    EXPECT_EQ(lines[6],
              R"({"id":4,"ok":false,"error":"invalid args `url` for command `analyze_video`: invalid type: integer `7`, expected a string"})");
}

TEST(HostProtocol, StartUpLogsAndFallbackStatus) {
    TempDir tmp;
    // A data folder that cannot exist: no log, and the fallback status carries the failure twice.
    write_file(tmp.path() / "data", "a file in the way");
    // run_host passes this same path as the data folder, where the plain file blocks it. The host
    // must still answer and end with status 0.
    auto lines = run_host(tmp, "{\"id\":1,\"cmd\":\"get_tool_status\",\"args\":{}}\n");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(R"("yt_dlp_ready":false)"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(R"("yt_dlp_path":"")"), std::string::npos) << lines[0];

    // Lines still queued for the log when input ends are lost by design: the host runs until they are in.
    TempDir ok;
    pelmo::testing::HostSession host({"--data-dir", (ok.path() / "data").string(), "--resource-dir", (ok.path() / "res").string()});
    std::string log_text;
    const bool logged = pelmo::testing::eventually([&] {
        // The text is gathered afresh on each try, or entries read before would pile up. With the
        // error code, a log folder that does not exist yet gives an empty loop instead of an
        // exception, and the next try looks again.
        log_text.clear();
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(ok.path() / "data" / "logs", ec))
            log_text += read_file(entry.path());
        return log_text.find(" INFO Tools ready - yt-dlp: ") != std::string::npos;
    });
    EXPECT_TRUE(logged) << log_text;
    EXPECT_NE(log_text.find("Z  INFO App starting\n"), std::string::npos) << log_text;
}

// A crafted link, and a tool error that echoes it with a NUL of its own, stay inside their one entry
// of app.log: every line there is an entry of its own, and the link reads back escaped.
TEST(HostProtocol, ACraftedLinkCannotForgeALogEntry) {
    TempDir tmp;
    const auto tools = tmp.path() / "data" / "tools";
    write_file(tools / "yt-dlp",
               "#!/bin/sh\n"
               "[ \"$1\" = --version ] && { echo 2025.01.15; exit 0; }\n"
               "for last; do :; done\n"
               "printf 'ERROR: [generic] %s\\000: Unable to download webpage\\n' \"$last\" >&2\n"
               "exit 1\n");
    write_file(tools / "ffmpeg", "#!/bin/sh\necho 'ffmpeg version 5.1'\n");
    for (const char* tool : {"yt-dlp", "ffmpeg"}) std::filesystem::permissions(tools / tool, std::filesystem::perms(0755));

    pelmo::testing::HostSession host({"--data-dir", (tmp.path() / "data").string(), "--resource-dir", (tmp.path() / "res").string()});
    // The text after the carriage return looks like the start of a real entry. The link also holds
    // a line feed, an escape sequence that erases a terminal line, and U+2028, a line separator,
    // written as its three UTF-8 bytes.
    const std::string link = "https://x/a\r2026-01-01T00:00:00.000000Z ERROR forged\n\x1b[2K\xE2\x80\xA8tail";
    const auto answer = host.call("analyze_video", {{"url", link}});
    EXPECT_EQ(answer["ok"], false) << answer.dump();
    std::string log_text;
    EXPECT_TRUE(pelmo::testing::eventually([&] {
        log_text.clear();
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(tmp.path() / "data" / "logs", ec))
            log_text += read_file(entry.path());
        return log_text.find("Unable to download webpage\n") != std::string::npos;
    })) << log_text;

    std::istringstream lines(log_text);
    // A raw line feed from the link would begin a line without time and level and fail here. A raw
    // carriage return does not split lines for getline, so that is left to the exact comparison
    // below.
    for (std::string line; std::getline(lines, line);) EXPECT_TRUE(is_log_entry(line)) << line;
    const std::string escaped = "https://x/a\\r2026-01-01T00:00:00.000000Z ERROR forged\\n\\u{1b}[2K\\u{2028}tail";
    // The escaped link appears twice, once from the host's own message and once inside the tool's
    // error, whose NUL reads \0.
    EXPECT_NE(log_text.find(" WARN analyze_video failed for " + escaped + ": ERROR: [generic] " + escaped +
                            "\\0: Unable to download webpage\n"),
              std::string::npos)
        << log_text;
}

TEST(HostProtocol, DeepLinesAreAnsweredAndTheHostGoesOn) {
    TempDir tmp;
    // Far beyond the limit of 128, and deep enough that a reader calling itself once per level
    // could run out of stack. The second request shows that the process outlives the refusal.
    const std::size_t depth = 140000;
    const std::string deep_args = R"({"id":1,"cmd":"install_tool","args":{"tool":"x","y":)" + std::string(depth, '[') +
                                  std::string(depth, ']') + "}}\n";
    auto lines = run_host(tmp, deep_args + "{\"id\":2,\"cmd\":\"get_queue\",\"args\":{}}\n");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], R"({"id":null,"ok":false,"error":"invalid request: nested more than 128 levels deep"})");
    EXPECT_EQ(lines[1], R"({"id":2,"ok":true,"value":[]})");
}
