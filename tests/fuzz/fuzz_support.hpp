#pragma once
// What the fuzz targets share: a broken property stops the run with its reason (libFuzzer keeps
// the input), a scratch folder for the process's lifetime, and the rule every line written to the
// page follows.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

#include "utils/json_read.hpp"
#include "utils/text.hpp"

namespace pelmo::fuzz {

[[noreturn]] inline void fail(std::string_view property, std::string_view detail = {}) {
    std::fprintf(stderr, "\nbroken: %.*s\n%.*s\n", static_cast<int>(property.size()), property.data(),
                 static_cast<int>(detail.size() > 2000 ? 2000 : detail.size()), detail.data());
    std::abort();
}

inline void check(bool holds, std::string_view property, std::string_view detail = {}) {
    if (!holds) fail(property, detail);
}

// Every answer and event line: valid UTF-8 and one JSON value.
inline void check_json_line(std::string_view line) {
    check(text::is_valid_utf8(line), "a line for the page is valid UTF-8", line);
    check(json::Value::accept(line), "a line for the page is JSON", line);
}

inline std::string_view bytes_of(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A fresh folder under the temporary folder, removed when the process exits normally.
inline const std::filesystem::path& scratch_dir() {
    struct Scratch {
        std::filesystem::path path;
        Scratch() {
            std::string pattern = (std::filesystem::temp_directory_path() / "pelmo-fuzz-XXXXXX").string();
            if (!::mkdtemp(pattern.data())) fail("mkdtemp");
            path = pattern;
        }
        ~Scratch() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };
    static Scratch scratch;
    return scratch.path;
}

inline void write_file(const std::filesystem::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) fail("cannot write a scratch file", path.native());
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace pelmo::fuzz
