#pragma once
// Text rules shared by every module: lossy UTF-8 decoding, Unicode white-space trimming and the
// debug quoting used in log lines and error texts.
#include <string>
#include <string_view>

namespace pelmo::text {

// Every invalid UTF-8 sequence (maximal subpart) becomes U+FFFD.
std::string decode_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// True for the Unicode White_Space code points.
bool is_white_space(char32_t cp);

// Drops leading and trailing Unicode white space from valid UTF-8 text.
std::string_view trim(std::string_view utf8);

// "text" with quote, backslash and control characters escaped (\n, \t, \r, \0, \u{1b}).
std::string debug_quote(std::string_view utf8);

// The text with its control characters escaped as debug_quote does (C0, DEL, C1, U+2028 and
// U+2029) and the bytes of ill-formed UTF-8 as \xNN, so it stays on one line whatever it holds;
// everything else, the backslash included, stays as it is.
std::string escape_controls(std::string_view bytes);

// Equal when only ASCII letter case differs; other bytes compare as they are.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// Some("text") or None.
std::string debug_option(const std::string* value);

// Decodes the code point at `pos` (pos < size) and advances `pos` past it; an ill-formed sequence
// reads as U+FFFD and is passed over as decode_lossy would.
char32_t next_code_point(std::string_view utf8, std::size_t& pos);

}  // namespace pelmo::text
