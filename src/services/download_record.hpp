#pragma once
// yt-dlp's own record of the file it finished: `--print-to-file "after_move:%(filepath)j" FILE`
// appends the final path as a JSON string, one line per finished file. Non-ASCII comes as \uXXXX
// (pairs for code points beyond the first plane), and a byte of the name that is not UTF-8 as a
// lone \udcXX, which stands for that byte. The file is written by yt-dlp alone, in our private
// folder, but it is still read as outside input: bounded, in linear time, refused when malformed.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pelmo::services::download_manager {

// What a record may hold; beyond that it is not read.
inline constexpr std::size_t kRecordLimit = 256 * 1024;

// One JSON string (the whole text, quotes included) as the bytes of the path it names; nothing
// when it is not a well-formed string, when it holds a NUL, or a lone surrogate outside \udc80-\udcff.
std::optional<std::string> decode_record_line(std::string_view line);

// The path of the last line of a record that decodes; nothing when none does.
std::optional<std::string> last_recorded_path(std::string_view record);

}  // namespace pelmo::services::download_manager
