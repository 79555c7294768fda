#pragma once
// Reading a ZIP archive held in memory, through libarchive: stored, deflate, bzip2, LZMA, XZ and
// zstd entries (no Deflate64). Entries come in the order of their local headers.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.hpp"

struct archive;

namespace pelmo::zip {

class Reader {
public:
    // The error is the reader's text when the bytes are no ZIP archive or its central directory
    // cannot be read.
    static Result<Reader> open(std::string_view bytes);

    struct Entry {
        std::string name;  // as the reader gives it: UTF-8 where it can tell, cut at a NUL, a backslash read as "/"
        bool is_folder = false;
        // Only for a regular file: its name byte for byte as stored. Links, devices, FIFOs and any
        // entry that cannot be tied to its central directory record have none.
        std::optional<std::string> file_name;
    };

    // The next entry, opened for reading: its header is checked and the start of its data
    // decoded, so an encrypted entry or an unsupported method fails here; damaged data fails only
    // read_to. nullopt at the end.
    Result<std::optional<Entry>> next();

    // Streams the rest of the current entry's decoded content to `sink`; returns the reader's
    // error text, or the sink's own error when the sink refuses a chunk.
    Status read_to(const std::function<Status(std::string_view)>& sink);

private:
    struct Closer {
        void operator()(archive* a) const;
    };
    // What the central directory stores of a record, by where the entry's data begins.
    struct Stored {
        std::string name;
        bool regular = false;
    };
    struct Directory {
        std::uint64_t entries = 0;
        std::map<std::uint64_t, Stored> by_data_start;
    };
    static Result<Directory> read_directory(std::string_view zip);
    Reader(archive* a, std::map<std::uint64_t, Stored> stored) : archive_(a), stored_(std::move(stored)) {}
    std::unique_ptr<archive, Closer> archive_;
    std::map<std::uint64_t, Stored> stored_;
    // Decoded bytes read by next() and not yet handed out, in the reader's own buffer (valid until
    // its next read): a stored entry comes in one block as large as itself, so it is not copied.
    std::string_view pending_;
    bool eof_ = false;     // the current entry's data is used up
    std::optional<std::string> deferred_error_;  // a failure met by next(), reported by read_to
};

// The last component of an entry name with "/" as separator ("bin/ffmpeg" gives "ffmpeg");
// trailing separators and "." do not count; nullopt for ".." or an empty name.
std::optional<std::string> last_component(std::string_view name);

}  // namespace pelmo::zip
