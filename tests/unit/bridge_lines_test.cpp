// The bridge's lines, as both shells read and write them: answers and events are UTF-8 whatever
// they carry, and requests nest only so deep.
#include <gtest/gtest.h>

#include "shell/bridge_protocol.hpp"
#include "utils/text.hpp"

namespace {

using namespace pelmo;

const std::string kReplacement = "\xEF\xBF\xBD";

TEST(BridgeLines, AreUtf8WhateverTheyCarry) {
    const struct {
        std::string line;
        std::string expected;
    } cases[] = {
        // What the JSON reader said of "été": the first byte of a character.
        {shell::answer_json(1, {false, "Cannot parse yt-dlp output: last read: '\xC3'"}),
         R"({"id":1,"ok":false,"error":"Cannot parse yt-dlp output: last read: ')" + kReplacement + R"('"})"},
        // One replacement per broken sequence, as for any text value.
        {shell::answer_json("a", {true, "{\"title\":\"\xE2\x82!\xFF\xFE\"}"}),
         R"({"id":"a","ok":true,"value":{"title":")" + kReplacement + "!" + kReplacement + kReplacement + R"("}})"},
        {shell::event_json("download-log", "\"stdout: \xF0\x9F\x98\""),
         R"({"event":"download-log","payload":"stdout: )" + kReplacement + R"("})"},
        {shell::answer_json(2, {true, "\"Vi\xE1\xBB\x87t \\u0000\""}), R"({"id":2,"ok":true,"value":"Việt \u0000"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.line, c.expected);
        EXPECT_TRUE(text::is_valid_utf8(c.line)) << c.line;
    }
}

std::string nested(const std::string& open, const std::string& close, std::size_t depth, const std::string& inner) {
    std::string out;
    out.reserve(depth * (open.size() + close.size()) + inner.size());
    for (std::size_t i = 0; i < depth; ++i) out += open;
    out += inner;
    for (std::size_t i = 0; i < depth; ++i) out += close;
    return out;
}

TEST(BridgeLines, DeepRequestsAreRefusedNotCopied) {
    const std::string too_deep = "invalid request: nested more than 128 levels deep";
    const struct {
        std::string line;
        std::string error;  // "" reads
    } cases[] = {
        {R"({"id":1,"cmd":"install_tool","args":{"tool":"ffmpeg","x":)" + nested("[", "]", 140000, "") + "}}", too_deep},
        {R"({"id":1,"cmd":"get_queue","args":{},"x":)" + nested("{\"a\":", "}", 140000, "1") + "}", too_deep},
        {R"({"id":1,"cmd":"get_queue","args":{"x":)" + nested("[", "]", 120, "") + "}}", ""},
    };
    for (const auto& c : cases) {
        auto request = shell::parse_request(c.line);
        if (c.error.empty()) {
            ASSERT_TRUE(request.ok()) << request.error();
            EXPECT_EQ(request->cmd, "get_queue");
        } else {
            ASSERT_FALSE(request.ok());
            EXPECT_EQ(request.error(), c.error);
        }
    }
}

}  // namespace
