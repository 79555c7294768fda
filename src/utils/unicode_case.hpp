#pragma once
// Unicode case and letter tests (GLib's tables), for rules that compare text without case.
#include <string>
#include <string_view>

namespace pelmo::text {

// Full Unicode lower-case mapping of valid UTF-8 text.
std::string to_lower(std::string_view utf8);

// True for a Unicode letter (general category L*).
bool is_letter(char32_t cp);

// `word` inside `haystack` with no letter right before or after it.
bool contains_word(std::string_view haystack, std::string_view word);

}  // namespace pelmo::text
