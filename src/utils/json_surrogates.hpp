#pragma once
// yt-dlp is a Python program, and Python's json module writes a string that holds half of a UTF-16
// pair (a description cut inside an emoji) as a lone surrogate escape, which our JSON reader refuses.
#include <string>

namespace pelmo::json {

// Rewrites, inside the strings of JSON text, each \uXXXX escape of a surrogate without its partner
// as \ufffd: the same six bytes, so the reader's error positions stay. A high escape followed at
// once by a low one is one character and stays. One pass; everything else is left as it is.
void replace_lone_surrogate_escapes(std::string& json_text);

}  // namespace pelmo::json
