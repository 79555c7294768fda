// Lone UTF-16 surrogate escapes in yt-dlp's JSON: what is rewritten, what is left alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/json_surrogates.hpp"

namespace pelmo::testing {
namespace {

TEST(JsonSurrogates, RewritesOnlyUnpairedSurrogateEscapesInsideStrings) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {R"({"t":"a\ud800b"})", R"({"t":"a\ufffdb"})"},
        {R"({"t":"a\udc80"})", R"({"t":"a\ufffd"})"},
        {R"({"t":"\uDBFF"})", R"({"t":"\ufffd"})"},
        {R"({"t":"\ud83d\ude00"})", R"({"t":"\ud83d\ude00"})"},
        {R"({"t":"\uD83D\uDE00"})", R"({"t":"\uD83D\uDE00"})"},
        // Two lows, two highs, a high before a plain escape, a pair whose halves stand apart.
        {R"({"t":"\udc00\udc00"})", R"({"t":"\ufffd\ufffd"})"},
        {R"({"t":"\ud800\ud83d\ude00"})", R"({"t":"\ufffd\ud83d\ude00"})"},
        {R"({"t":"\ud800\u0041"})", R"({"t":"\ufffd\u0041"})"},
        {R"({"t":"\ud800 \udc00"})", R"({"t":"\ufffd \ufffd"})"},
        {R"({"t":"\ude00\ud83d"})", R"({"t":"\ufffd\ufffd"})"},
        // A key is a string too.
        {R"({"\ud800":1})", R"({"\ufffd":1})"},
        // An escaped backslash or quote before the letters: no escape, the string goes on.
        {R"({"t":"\\ud800"})", R"({"t":"\\ud800"})"},
        {R"({"t":"\"\ud800"})", R"({"t":"\"\ufffd"})"},
        {R"({"t":"\\\ud800"})", R"({"t":"\\\ufffd"})"},
        // Outside a string, and in a string already closed, nothing is an escape.
        {R"(["a"] \ud800)", R"(["a"] \ud800)"},
        {R"({"t":"x","\\":"\udc00"})", R"({"t":"x","\\":"\ufffd"})"},
        // Broken escapes are the reader's to refuse.
        {R"({"t":"\ud80"})", R"({"t":"\ud80"})"},
        {R"({"t":"\ud8g0"})", R"({"t":"\ud8g0"})"},
        {R"({"t":"\ud800)", R"({"t":"\ufffd)"},
        {R"({"t":"\)", R"({"t":"\)"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        std::string text = c.in;
        json::replace_lone_surrogate_escapes(text);
        EXPECT_EQ(text, c.out);
    }
}

}  // namespace
}  // namespace pelmo::testing
