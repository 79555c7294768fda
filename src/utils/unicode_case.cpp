/*
 * Lower-cases text and finds whole words in it. The word search compares bytes exactly, so a match
 * without case needs both texts lowered first.
 */
#include "utils/unicode_case.hpp"

#include <glib.h>

#include "utils/text.hpp"

namespace pelmo::text {

std::string to_lower(std::string_view utf8) {
    // GLib ends the text at a NUL: each piece between NULs is lowered on its own.
    std::string out;
    // Each NUL is put back between its pieces: "A\0B" gives "a", NUL, "b".
    for (;;) {
        const auto nul = utf8.find('\0');
        const std::string_view piece = utf8.substr(0, nul);
        gchar* lowered = g_utf8_strdown(piece.data(), static_cast<gssize>(piece.size()));
        out += lowered;
        g_free(lowered);
        if (nul == std::string_view::npos) return out;
        out += '\0';
        utf8.remove_prefix(nul + 1);
    }
}

bool is_letter(char32_t cp) { return g_unichar_isalpha(static_cast<gunichar>(cp)); }

bool contains_word(std::string_view haystack, std::string_view word) {
    // A rejected match moves the search on by one byte: "art" in "cart art" fails at 1 and holds
    // at 5.
    for (auto at = haystack.find(word); at != std::string_view::npos; at = haystack.find(word, at + 1)) {
        bool letter_before = false;
        if (at > 0) {
            // Steps back over UTF-8 continuation bytes to the lead byte, so a letter of several
            // bytes is decoded whole.
            std::size_t begin = at - 1;
            while (begin > 0 && (static_cast<unsigned char>(haystack[begin]) & 0xC0) == 0x80) --begin;
            std::size_t pos = begin;
            letter_before = is_letter(next_code_point(haystack, pos));
        }
        std::size_t after = at + word.size();
        const bool letter_after = after < haystack.size() && is_letter(next_code_point(haystack, after));
        if (!letter_before && !letter_after) return true;
    }
    return false;
}

}  // namespace pelmo::text
