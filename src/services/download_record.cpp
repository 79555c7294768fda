/*
 * Turns yt-dlp's record of finished files back into path bytes. The record is cut into lines, each
 * line is decoded on its own as a JSON string, and the last usable path wins. A line is decoded
 * whole or refused, so a half-read path never comes out.
 */
#include "services/download_record.hpp"

#include "utils/json_surrogates.hpp"

namespace pelmo::services::download_manager {

namespace {

// Does not check for surrogates or values above 0x10FFFF; the decoder rules both out before
// calling.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

std::optional<std::string> decode_record_line(std::string_view line) {
    // The size test keeps a single quote character from counting as both the opening and the
    // closing one.
    if (line.size() < 2 || line.front() != '"' || line.back() != '"') return std::nullopt;
    const std::string_view body = line.substr(1, line.size() - 2);
    std::string out;
    out.reserve(body.size());
    for (std::size_t i = 0; i < body.size();) {
        const auto c = static_cast<unsigned char>(body[i]);
        if (c == '"' || c < 0x20) return std::nullopt;
        if (c != '\\') {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // A backslash last in the body means the closing quote was itself escaped, so the string
        // never ended.
        if (i + 1 >= body.size()) return std::nullopt;
        const char escape = body[i + 1];
        i += 2;
        switch (escape) {
        case '"': out += '"'; continue;
        case '\\': out += '\\'; continue;
        case '/': out += '/'; continue;
        case 'b': out += '\b'; continue;
        case 'f': out += '\f'; continue;
        case 'n': out += '\n'; continue;
        case 'r': out += '\r'; continue;
        case 't': out += '\t'; continue;
        case 'u': break;
        default: return std::nullopt;
        }
        const auto unit = json::escape_unit(body, i);
        // A NUL would cut the path short wherever it is passed on as a C string.
        if (!unit || *unit == 0) return std::nullopt;
        i += 4;
        if (json::is_high_surrogate(*unit)) {
            const auto low = body.substr(i, 2) == "\\u" ? json::escape_unit(body, i + 2) : std::nullopt;
            if (!low || !json::is_low_surrogate(*low)) return std::nullopt;
            i += 6;
            append_utf8(out, 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00));
        } else if (json::is_low_surrogate(*unit)) {
            // Python's stand-in for a byte of the file name that is not UTF-8.
            if (*unit < 0xDC80 || *unit > 0xDCFF) return std::nullopt;
            out += static_cast<char>(*unit - 0xDC00);
        } else {
            append_utf8(out, *unit);
        }
    }
    return out;
}

std::optional<std::string> last_recorded_path(std::string_view record) {
    std::optional<std::string> last;
    while (!record.empty()) {
        const auto feed = record.find('\n');
        std::string_view line = record.substr(0, feed);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        // A malformed or empty line leaves the path found before it in place.
        if (auto path = decode_record_line(line); path && !path->empty()) last = std::move(path);
        // Without the npos case, feed + 1 would wrap to 0 and the loop would never end on a last
        // line that has no newline.
        record.remove_prefix(feed == std::string_view::npos ? record.size() : feed + 1);
    }
    return last;
}

}  // namespace pelmo::services::download_manager
