#include "utils/text.hpp"

#include <glib.h>

#include <algorithm>
#include <cstdio>

namespace pelmo::text {
namespace {

// Length of the maximal subpart of the ill-formed sequence at the start of `s`: the bytes that one
// U+FFFD replaces. By hand because GLib's g_utf8_make_valid puts one U+FFFD for every byte.
std::size_t maximal_subpart(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    std::size_t k = 1;
    for (; k <= need && k < s.size(); ++k) {
        const auto b = static_cast<unsigned char>(s[k]);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
    }
    return k;
}

// Length of the valid UTF-8 at the start of `s`. GLib's validator stops at NUL, which is valid
// UTF-8, so it is stepped over here.
std::size_t valid_prefix(std::string_view s) {
    std::size_t pos = 0;
    for (;;) {
        const gchar* end = nullptr;
        g_utf8_validate_len(s.data() + pos, s.size() - pos, &end);
        pos = static_cast<std::size_t>(end - s.data());
        if (pos == s.size() || s[pos] != '\0') return pos;
        ++pos;
    }
}

}  // namespace

std::string decode_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (;;) {
        const std::size_t valid = valid_prefix(bytes);
        out.append(bytes.substr(0, valid));
        bytes.remove_prefix(valid);
        if (bytes.empty()) return out;
        out += "\xEF\xBF\xBD";
        bytes.remove_prefix(maximal_subpart(bytes));
    }
}

bool is_valid_utf8(std::string_view bytes) { return valid_prefix(bytes) == bytes.size(); }

bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

char32_t next_code_point(std::string_view s, std::size_t& pos) {
    const std::string_view rest = s.substr(pos);
    if (rest[0] == '\0') {  // GLib reads NUL as the end of the text
        ++pos;
        return 0;
    }
    const gunichar cp = g_utf8_get_char_validated(rest.data(), static_cast<gssize>(rest.size()));
    if (cp == static_cast<gunichar>(-1) || cp == static_cast<gunichar>(-2)) {
        pos += maximal_subpart(rest);
        return 0xFFFD;
    }
    pos += static_cast<std::size_t>(g_utf8_next_char(rest.data()) - rest.data());
    return cp;
}

std::string_view trim(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t next = begin;
        if (!is_white_space(next_code_point(s, next))) break;
        begin = next;
    }
    std::size_t end = begin;
    std::size_t pos = begin;
    while (pos < s.size()) {
        const char32_t cp = next_code_point(s, pos);
        if (!is_white_space(cp)) end = pos;
    }
    return s.substr(begin, end - begin);
}

namespace {

// A code point that would end a line or steer a terminal when written as it is: the C0 and C1
// controls, DEL, and the line and paragraph separators.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029; }

bool is_plain_ascii(char c, bool quoted) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b < 0x7F && !(quoted && (c == '"' || c == '\\'));
}

// Appends `s` with its control characters escaped (\n, \r, \t, \0, \u{1b}) and every byte of an
// ill-formed sequence as \xNN; `quoted` escapes the double quote and the backslash too.
void append_escaped(std::string& out, std::string_view s, bool quoted) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        // Printable ASCII needs no decoding: taken a run at a time.
        std::size_t run = pos;
        while (run < s.size() && is_plain_ascii(s[run], quoted)) ++run;
        out.append(s.substr(pos, run - pos));
        pos = run;
        if (pos == s.size()) break;
        const std::size_t start = pos;
        const char32_t cp = next_code_point(s, pos);
        const std::string_view bytes = s.substr(start, pos - start);
        char buf[16];
        if (cp == 0xFFFD && bytes != "\xEF\xBF\xBD") {
            for (const char b : bytes) {
                std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(b));
                out += buf;
            }
        } else if (quoted && (cp == '"' || cp == '\\')) {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (!is_control(cp)) {
            out += bytes;
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp == 0) {
            out += "\\0";
        } else {
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
            out += buf;
        }
    }
}

}  // namespace

std::string debug_quote(std::string_view s) {
    std::string out = "\"";
    append_escaped(out, s, true);
    out += '"';
    return out;
}

std::string escape_controls(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 16);
    append_escaped(out, s, false);
    return out;
}

std::string debug_option(const std::string* value) {
    return value ? "Some(" + debug_quote(*value) + ")" : "None";
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    // Not g_ascii_strncasecmp: it would stop at a NUL byte inside the texts.
    return std::ranges::equal(a, b, [](char x, char y) { return g_ascii_tolower(x) == g_ascii_tolower(y); });
}

}  // namespace pelmo::text
