// The text rules every module shares: lossy UTF-8 decoding, code points, trimming, lower case.
#include <gtest/gtest.h>

#include <memory>

#include "utils/text.hpp"
#include "utils/unicode_case.hpp"

namespace {

using namespace pelmo;

const std::string kReplacement = "\xEF\xBF\xBD";

TEST(TextRules, LossyDecodingReplacesEachBrokenSequenceOnce) {
    const std::pair<std::string, std::string> cases[] = {
        {"Việt Nam", "Việt Nam"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {"\xC3", kReplacement},
        {"\xE2\x82", kReplacement},                          // a truncated sequence is one subpart
        {"\xE2\x82" "a", kReplacement + "a"},
        {"\xF0\x9F\x98", kReplacement},
        {"\xFF\xFE", kReplacement + kReplacement},
        {"\xC0\xAF", kReplacement + kReplacement},           // overlong: no lead byte at all
        {"\xED\xA0\x80", kReplacement + kReplacement + kReplacement},  // a surrogate
        {"\xF4\x90\x80\x80", kReplacement + kReplacement + kReplacement + kReplacement},
        {"\xE0\x80\x80", kReplacement + kReplacement + kReplacement},
        {std::string("\xC3\0\xA9", 3), kReplacement + std::string(1, '\0') + kReplacement},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(text::decode_lossy(bytes), text) << testing::PrintToString(bytes);
        EXPECT_EQ(text::is_valid_utf8(bytes), bytes == text) << testing::PrintToString(bytes);
    }
}

TEST(TextRules, CodePointsNeverReadPastTheEnd) {
    // Each text ends exactly where its buffer ends, so a read beyond it is caught by the sanitizer.
    const std::pair<std::string, std::vector<char32_t>> cases[] = {
        {"\xE2", {0xFFFD}},
        {"a\xE2\x82", {'a', 0xFFFD}},
        {"\xF0\x9F\x98", {0xFFFD}},
        {"\xF0\x9F\x98\x80", {0x1F600}},
        {std::string("\0\xC3\xA9", 3), {0, 0xE9}},
    };
    for (const auto& [bytes, expected] : cases) {
        auto buffer = std::make_unique<char[]>(bytes.size());
        std::copy(bytes.begin(), bytes.end(), buffer.get());
        const std::string_view text(buffer.get(), bytes.size());
        std::vector<char32_t> read;
        for (std::size_t pos = 0; pos < text.size();) read.push_back(text::next_code_point(text, pos));
        EXPECT_EQ(read, expected) << testing::PrintToString(bytes);
    }
}

TEST(TextRules, LowerCaseKeepsWhatFollowsANul) {
    EXPECT_EQ(text::to_lower(std::string("ÀB\0CĐ\0", 8)), std::string("àb\0cđ\0", 8));
    EXPECT_EQ(text::to_lower("HTTPS://X/ẠB"), "https://x/ạb");
}

// What a log line or an error text may hold from outside stays on its line: every control
// character, the separators that end a line for some readers and broken UTF-8 become escapes;
// other text, a backslash included, is left as it is.
TEST(TextRules, EscapedControlsKeepTextOnOneLine) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://x/watch?v=a&t=1 Việt Nam 🎬 \\n", "https://x/watch?v=a&t=1 Việt Nam 🎬 \\n"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {std::string("a\0b", 3), "a\\0b"},
        {"\x1b[31mred\x7f", "\\u{1b}[31mred\\u{7f}"},
        {"\x01\x1f", "\\u{1}\\u{1f}"},
        {"next\xC2\x85line \xC2\x9B" "2J", "next\\u{85}line \\u{9b}2J"},
        {"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", "a\\u{2028}b\\u{2029}c"},
        {"\xEF\xBF\xBD kept", "\xEF\xBF\xBD kept"},
        {"bad \x9B\xFF \xE2\x82", "bad \\x9b\\xff \\xe2\\x82"},
    };
    for (const auto& [raw, escaped] : cases) {
        EXPECT_EQ(text::escape_controls(raw), escaped) << testing::PrintToString(raw);
        EXPECT_EQ(text::debug_quote(raw).find_first_of("\n\r"), std::string::npos) << testing::PrintToString(raw);
    }
    EXPECT_EQ(text::debug_quote("say \"hi\"\\\n\xE2\x80\xA8"), "\"say \\\"hi\\\"\\\\\\n\\u{2028}\"");
}

}  // namespace
