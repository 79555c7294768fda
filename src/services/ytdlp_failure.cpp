#include "services/ytdlp_failure.hpp"

#include <algorithm>
#include <array>

#include "utils/text.hpp"
#include "utils/unicode_case.hpp"

namespace pelmo::services::ytdlp {

namespace {

struct FailureRule {
    std::array<std::string_view, 2> needles;
    std::string_view message;
};

// In their order; the last one also matches "age" as a word of its own.
const std::array<FailureRule, 4> kRules = {{
    {{"private", ""}, "Video này là private hoặc bị giới hạn truy cập."},
    {{"not available", "unavailable"}, "Video không khả dụng (đã bị xoá hoặc bị chặn khu vực)."},
    {{"not a valid url", "is not a valid url"}, "Link không hợp lệ. Vui lòng kiểm tra lại URL."},
    {{"inappropriate", ""}, "Video yêu cầu xác minh tuổi, không hỗ trợ hiện tại."},
}};
constexpr std::size_t kAgeRule = 3;
constexpr std::string_view kAge = "age";

// Lowered text kept from one window to the next: longer than any needle, so one cut by the window's
// end is found whole in the next, with the character before it.
constexpr std::size_t kTail = 32;

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The length of `bytes` without a character cut at its end, so that decoding the parts one by one
// reads as decoding the whole.
std::size_t whole_characters(std::string_view bytes) {
    std::size_t lead = bytes.size();
    while (lead > 0 && bytes.size() - lead < 4 && continuation(bytes[lead - 1])) --lead;
    if (lead == 0 || bytes.size() - lead >= 4) return bytes.size();
    const auto b = static_cast<unsigned char>(bytes[lead - 1]);
    const std::size_t length = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xC2 && b <= 0xDF ? 2 : 1;
    return lead - 1 + length > bytes.size() ? lead - 1 : bytes.size();
}

// The start of the code point that holds byte `at` of valid UTF-8.
std::size_t character_start(std::string_view text, std::size_t at) {
    while (at > 0 && continuation(text[at])) --at;
    return at;
}

// Lowered as the whole line would be: ASCII text, which is most of what yt-dlp writes, without
// decoding or allocating (its full lower-case mapping is the ASCII one), so a flood of short lines
// costs no memory churn.
void append_lowered(std::string& out, std::string_view raw) {
    if (std::all_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        for (const char c : raw) out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        return;
    }
    out += text::to_lower(text::decode_lossy(raw));
}

}  // namespace

void FailureReader::LineStart::add(std::string_view bytes) {
    if (full) return;
    text.append(bytes.substr(0, kLineKept - text.size()));
    if (text.size() < kLineKept) return;
    text.resize(whole_characters(text));
    full = true;
}

FailureReader::FailureReader(std::size_t window) : window_(std::max<std::size_t>(window, 1)) {}

void FailureReader::feed(std::string_view bytes) {
    while (!bytes.empty() && !decided_) {
        const auto feed = bytes.find('\n');
        const auto part = bytes.substr(0, feed);
        take(part);
        position_ += part.size();
        if (feed == std::string_view::npos) return;
        end_line(true);
        ++position_;
        bytes.remove_prefix(feed + 1);
    }
}

void FailureReader::finish() {
    if (!decided_ && (!pending_.empty() || !current_.text.empty() || !tail_.empty())) end_line(false);
}

// Bytes of the current line without its line feed.
void FailureReader::take(std::string_view bytes) {
    if (bytes.empty()) return;
    any_line_ = true;
    if (in_first_line_) {
        first_.add(bytes);
        first_length_ += bytes.size();
    }
    current_.add(bytes);
    pending_.append(bytes);
    while (pending_.size() >= window_) {
        const std::size_t cut = whole_characters(pending_);
        if (cut == 0) break;
        scan(std::string_view(pending_).substr(0, cut), false);
        pending_.erase(0, cut);
    }
}

void FailureReader::end_line(bool at_feed) {
    any_line_ = true;
    // A carriage return before the line feed is not part of the line.
    if (at_feed && !pending_.empty() && pending_.back() == '\r') pending_.pop_back();
    if (at_feed && in_first_line_ && first_.text.size() == first_length_ && first_.text.ends_with('\r'))
        first_.text.pop_back();
    scan(pending_, true);
    for (std::size_t rule = 0; rule < kRules.size() && !decided_; ++rule)
        if (matched_ & (1U << rule)) decided_ = &kRules[rule].message;
    if (decided_) {
        deciding_is_first_ = in_first_line_;
        deciding_end_ = position_;
        if (!in_first_line_) deciding_ = std::move(current_);
    }
    in_first_line_ = false;
    pending_.clear();
    current_.text.clear();
    current_.full = false;
    tail_.clear();
    tail_at_line_start_ = true;
    matched_ = 0;
}

// Tests the next part of the line, lowered, after the lowered end of what came before it. "age"
// needs the characters on both sides: one at the very end is tested again with the next part.
void FailureReader::scan(std::string_view raw, bool line_end) {
    std::string& window = window_text_;
    window.assign(tail_);
    append_lowered(window, raw);
    for (std::size_t rule = 0; rule < kRules.size(); ++rule)
        for (auto needle : kRules[rule].needles)
            if (!needle.empty() && window.find(needle) != std::string::npos) matched_ |= 1U << rule;
    for (auto at = window.find(kAge); at != std::string::npos && !(matched_ & (1U << kAgeRule)); at = window.find(kAge, at + 1)) {
        // At the tail's start it was tested whole before.
        if (at == 0 && !tail_at_line_start_) continue;
        const bool at_end = at + kAge.size() == window.size();
        if (at_end && !line_end) continue;
        // Just the characters on each side, so no other "age" is read with a side cut off.
        const std::size_t from = at == 0 ? 0 : character_start(window, at - 1);
        std::size_t to = at + kAge.size();
        if (!at_end) (void)text::next_code_point(window, to);
        if (text::contains_word(std::string_view(window).substr(from, to - from), kAge)) matched_ |= 1U << kAgeRule;
    }
    if (window.size() > kTail) {
        // And the character before, which "age" there needs.
        const std::size_t kept = character_start(window, window.size() - kTail);
        const std::size_t keep_from = kept == 0 ? 0 : character_start(window, kept - 1);
        tail_.assign(window, keep_from);
        tail_at_line_start_ = tail_at_line_start_ && keep_from == 0;
    } else {
        tail_.assign(window);
    }
}

std::string FailureReader::message() const {
    if (decided_) return std::string(*decided_);
    return std::string(kCannotFetch) + (any_line_ ? text::decode_lossy(first_.text) : std::string("unknown error"));
}

std::string FailureReader::log_text(std::string_view kept) const {
    std::string text(text::trim(text::decode_lossy(kept.substr(0, whole_characters(kept)))));
    if (decided_ && !deciding_is_first_ && deciding_end_ > kept.size())
        text += " … " + std::string(text::trim(text::decode_lossy(deciding_.text)));
    return text;
}

}  // namespace pelmo::services::ytdlp
