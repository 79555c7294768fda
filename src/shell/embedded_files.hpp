#pragma once
// The page's files, stored brotli-compressed in the program, and how a request path is served.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pelmo::shell {

struct EmbeddedEntry {
    std::string_view key;  // path from the web root, with a leading "/"
    const unsigned char* data;
    std::size_t size;
    std::size_t original_size;
};

class EmbeddedFiles {
public:
    explicit EmbeddedFiles(std::span<const EmbeddedEntry> entries) : entries_(entries) {}

    // The decompressed bytes stored under `path` ("index.html" and "/index.html" alike), decompressed
    // anew on every call; nothing when missing or undecodable.
    std::optional<std::string> get(std::string_view path) const;

private:
    std::span<const EmbeddedEntry> entries_;
};

struct ServedFile {
    std::string name;  // the key found, without the leading "/"
    std::string bytes;
    std::string mime_type;
};

// Drops one trailing "/", percent-decodes, "" -> index.html, then tries the path, path + ".html",
// path + "/index.html" and "index.html". Nothing when even index.html is missing.
std::optional<ServedFile> serve(const EmbeddedFiles& files, std::string_view request_path);

// %XX escapes decoded; a malformed escape stays as written; invalid UTF-8 becomes U+FFFD.
std::string percent_decode(std::string_view text);

// Content type from the file's name, else guessed from its content.
std::string mime_type_for(std::string_view name, std::string_view bytes);

// The page built into the program, and the window icon made from its logo (32 x 32 RGBA, rows from
// the top). Defined by the generated source of the build.
std::span<const EmbeddedEntry> page_files();
std::span<const unsigned char> window_icon_rgba();

inline constexpr int kWindowIconSize = 32;

}  // namespace pelmo::shell
