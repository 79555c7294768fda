#pragma once
// yt-dlp is a Python program, and Python's json module writes a string that holds half of a UTF-16
// pair (a description cut inside an emoji) as a lone surrogate escape, which our JSON reader refuses.
// The escape readers here serve every reader of yt-dlp's JSON text.
#include <optional>
#include <string>
#include <string_view>

namespace pelmo::json {

// The UTF-16 code unit of the four hex digits at `at` (those of a \uXXXX escape), if they are four.
std::optional<unsigned> escape_unit(std::string_view text, std::size_t at);

inline bool is_high_surrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
inline bool is_low_surrogate(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Rewrites, inside the strings of JSON text, each \uXXXX escape of a surrogate without its partner
// as \ufffd: the same six bytes, so the reader's error positions stay. A high escape followed at
// once by a low one is one character and stays. One pass; everything else is left as it is.
void replace_lone_surrogate_escapes(std::string& json_text);

}  // namespace pelmo::json
