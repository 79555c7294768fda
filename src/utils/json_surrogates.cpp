#include "utils/json_surrogates.hpp"

#include <algorithm>
#include <optional>

namespace pelmo::json {

namespace {

std::optional<unsigned> hex_digit(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    return std::nullopt;
}

// The code unit of a complete \uXXXX escape starting at `at`.
std::optional<unsigned> escape_at(const std::string& text, std::size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
    return escape_unit(text, at + 2);
}

}  // namespace

std::optional<unsigned> escape_unit(std::string_view text, std::size_t at) {
    if (at > text.size() || text.size() - at < 4) return std::nullopt;
    unsigned unit = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const auto digit = hex_digit(text[i]);
        if (!digit) return std::nullopt;
        unit = unit * 16 + *digit;
    }
    return unit;
}

void replace_lone_surrogate_escapes(std::string& text) {
    bool in_string = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            in_string = !in_string;
            ++i;
            continue;
        }
        // A backslash outside a string is invalid JSON: the reader stops there, whatever follows.
        if (c != '\\' || !in_string) {
            ++i;
            continue;
        }
        const auto unit = escape_at(text, i);
        if (!unit) {
            // Another escape (its second byte may be a quote, which must not end the string here),
            // or a broken \u that the reader refuses.
            i += 2;
            continue;
        }
        if (is_high_surrogate(*unit)) {
            const auto next = escape_at(text, i + 6);
            if (next && is_low_surrogate(*next)) {
                i += 12;
                continue;
            }
        }
        if (is_high_surrogate(*unit) || is_low_surrogate(*unit)) std::copy_n("fffd", 4, text.begin() + static_cast<std::ptrdiff_t>(i) + 2);
        i += 6;
    }
}

}  // namespace pelmo::json
