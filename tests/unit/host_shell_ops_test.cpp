// pelmo-host answers the page's shell operations through the same grants as the window.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;

using pelmo::testing::TempDir;

// Feeds `requests` to pelmo-host, one a line, and returns its output lines.
std::vector<std::string> run_host(const TempDir& dir, const std::string& options, const std::vector<std::string>& requests) {
    fs::create_directories(dir.path() / "data");
    fs::create_directories(dir.path() / "resources");
    {
        // The inner block closes the stream, which writes out its buffer before the shell opens
        // the file for the host.
        std::ofstream in(dir.path() / "in.jsonl");
        for (const auto& r : requests) in << r << '\n';
    }
    // The options go into the command line as they are, so a caller must quote values with spaces,
    // as with '/tmp/Chosen Folder'. The folders' own paths are quoted here.
    const std::string command = std::string(PELMO_HOST_BINARY) + " --data-dir '" + (dir.path() / "data").string() +
                                "' --resource-dir '" + (dir.path() / "resources").string() + "' " + options + " < '" +
                                (dir.path() / "in.jsonl").string() + "' > '" + (dir.path() / "out.jsonl").string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::ifstream out(dir.path() / "out.jsonl");
    std::vector<std::string> lines;
    // Unlike the splitting in the protocol tests, getline also accepts a last line without a line
    // feed, so a missing one goes unnoticed here.
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    return lines;
}

TEST(HostShellOperations, AnswersThroughTheGrants) {
    TempDir dir;
    const auto lines = run_host(dir, "--pick-folder '/tmp/Chosen Folder'", {
        R"({"id":1,"cmd":"plugin:app|version","args":{}})",
        R"({"id":2,"cmd":"plugin:dialog|open","args":{"options":{"directory":true,"multiple":false,"title":"t"}}})",
        R"({"id":3,"cmd":"plugin:event|listen","args":{"event":"queue-updated","target":{"kind":"Any"},"handler":4}})",
        R"({"id":4,"cmd":"plugin:event|unlisten","args":{"event":"queue-updated","eventId":4}})",
        R"({"id":5,"cmd":"plugin:updater|check","args":{}})",
        R"({"id":6,"cmd":"plugin:window|close","args":{}})",
        R"({"id":7,"cmd":"plugin:opener|open_url","args":{"url":"https://example.org"}})",
        R"({"id":8,"cmd":"nothing_like_it","args":{}})",
    });
    // Two kinds of refusal must stay apart. Requests 5 and 6 stop at the gate and are "not
    // allowed"; 7 and 8 get past it but have no handler in the host, so they are "not found".
    // Request 3 gets its handler number 4 back, which request 4 then uses as the event id. The
    // version is written out and has to follow the application's.
    const std::vector<std::string> expected{
        R"({"id":1,"ok":true,"value":"0.1.1"})",
        R"({"id":2,"ok":true,"value":"/tmp/Chosen Folder"})",
        R"({"id":3,"ok":true,"value":4})",
        R"({"id":4,"ok":true,"value":null})",
        R"({"id":5,"ok":false,"error":"Command plugin:updater|check not allowed by ACL"})",
        R"({"id":6,"ok":false,"error":"Command plugin:window|close not allowed by ACL"})",
        R"({"id":7,"ok":false,"error":"Command plugin:opener|open_url not found"})",
        R"({"id":8,"ok":false,"error":"Command nothing_like_it not found"})",
    };
    // Comparing the whole lists checks the number, the order and the exact text of the answers at
    // once.
    EXPECT_EQ(lines, expected);
}

TEST(HostShellOperations, FolderPickerWithoutOptionAnswersNull) {
    TempDir dir;
    // Without --pick-folder there is no folder to hand back, and the answer is a successful null,
    // not an error.
    const auto lines = run_host(dir, "", {R"({"id":"a","cmd":"plugin:dialog|open","args":{"options":{}}})"});
    EXPECT_EQ(lines, std::vector<std::string>{R"({"id":"a","ok":true,"value":null})"});
}

}  // namespace
