/*
 * Answers a page's request path with a file held in memory in Brotli form. serve decodes the path,
 * tries a fixed list of names through EmbeddedFiles::get, and pairs the first hit with the type
 * from mime_type_for. A request that matches no other name falls back to index.html, so nullopt
 * means that even this one could not be read.
 */
#include "shell/embedded_files.hpp"

#include <brotli/decode.h>
#include <gio/gio.h>

#include <array>
#include <utility>

#include "utils/text.hpp"

namespace pelmo::shell {

std::optional<std::string> EmbeddedFiles::get(std::string_view path) const {
    // Keys begin with a slash, so "a.js" and "/a.js" find the same entry.
    std::string key = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
    for (const auto& entry : entries_) {
        if (entry.key != key) continue;
        std::string out(entry.original_size, '\0');
        // In: the room in `out`; back: the bytes written. A stream that needs more room than
        // original_size fails, and a shorter one is caught by the comparison below.
        std::size_t decoded = out.size();
        const auto result = BrotliDecoderDecompress(entry.size, entry.data, &decoded,
                                                    reinterpret_cast<std::uint8_t*>(out.data()));
        if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry.original_size) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

namespace {
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Needs two hex digits after the sign: "%2F" gives 2 * 16 + 15 = 47, a slash. A cut or
        // malformed escape such as "%4" or "%zz" stays as written.
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return text::decode_lossy(out);
}

std::optional<ServedFile> serve(const EmbeddedFiles& files, std::string_view request_path) {
    if (request_path.ends_with('/')) request_path.remove_suffix(1);
    std::string path = percent_decode(request_path);
    if (path.empty())
        path = "index.html";
    else if (path.starts_with('/'))
        path.erase(0, 1);

    // For "/docs/" these are docs, docs.html, docs/index.html, index.html. An entry that fails to
    // decompress counts as absent, and the next name is tried.
    const std::array<std::string, 4> candidates{path, path + ".html", path + "/index.html", "index.html"};
    for (const auto& name : candidates) {
        if (auto bytes = files.get(name)) {
            std::string mime = mime_type_for(name, *bytes);
            return ServedFile{name, std::move(*bytes), std::move(mime)};
        }
    }
    return std::nullopt;
}

std::string mime_type_for(std::string_view name, std::string_view bytes) {
    // The types a web view is strict about (module scripts, style sheets) are fixed by extension.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kByExtension{{
        {".html", "text/html"}, {".js", "text/javascript"}, {".mjs", "text/javascript"}, {".css", "text/css"},
        {".json", "application/json"}, {".png", "image/png"}, {".svg", "image/svg+xml"}, {".ico", "image/x-icon"},
        {".woff2", "font/woff2"}, {".woff", "font/woff"}, {".wasm", "application/wasm"}, {".txt", "text/plain"},
    }};
    for (const auto& [extension, type] : kByExtension)
        if (name.ends_with(extension)) return std::string(type);

    const std::string file_name(name);
    gboolean uncertain = FALSE;
    gchar* content_type = g_content_type_guess(file_name.c_str(), reinterpret_cast<const guchar*>(bytes.data()),
                                               bytes.size(), &uncertain);
    gchar* mime = content_type ? g_content_type_get_mime_type(content_type) : nullptr;
    // Copied before both GLib strings, owned here, are freed; g_free accepts null.
    std::string result = mime ? mime : "application/octet-stream";
    g_free(mime);
    g_free(content_type);
    return result;
}

}  // namespace pelmo::shell
