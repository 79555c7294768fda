#include "utils/zip.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace pelmo::zip {

namespace {
std::string reader_error(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "unknown archive error";
}

std::uint64_t little_endian(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = width; i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// The bytes of a local header's name and where its entry's data begins, when the header is whole.
std::optional<std::pair<std::string_view, std::uint64_t>> local_header(std::string_view zip, std::uint64_t at) {
    constexpr std::size_t kLocalSize = 30;
    if (at > zip.size() || zip.size() - at < kLocalSize || zip.compare(at, 4, "PK\x03\x04") != 0) return std::nullopt;
    const std::uint64_t name = little_endian(zip, at + 26, 2), extra = little_endian(zip, at + 28, 2);
    if (zip.size() - at - kLocalSize < name + extra) return std::nullopt;
    return std::make_pair(zip.substr(at + kLocalSize, name), at + kLocalSize + name + extra);
}

// A record's local header offset: in its ZIP64 field when the 32-bit one is saturated.
std::optional<std::uint64_t> local_offset(std::string_view record) {
    std::uint64_t offset = little_endian(record, 42, 4);
    if (offset != 0xFFFFFFFF) return offset;
    std::size_t at = 46 + little_endian(record, 28, 2);
    const std::size_t extra_end = at + little_endian(record, 30, 2);
    while (extra_end - at >= 4) {
        const std::size_t id = little_endian(record, at, 2), size = little_endian(record, at + 2, 2);
        if (size > extra_end - at - 4) return std::nullopt;
        if (id == 0x0001) {
            // The saturated sizes come first, each as 8 bytes.
            std::size_t field = at + 4;
            for (std::size_t size_at : {24, 20})
                if (little_endian(record, size_at, 4) == 0xFFFFFFFF) field += 8;
            if (field + 8 > at + 4 + size) return std::nullopt;
            return little_endian(record, field, 8);
        }
        at += 4 + size;
    }
    return std::nullopt;
}

}  // namespace

// The entries the central directory lists, once every entry of it has been found whole.
// By hand because libarchive reads the directory only together with the first entry and tells a
// damaged one as a damaged entry, or as no entries at all; nor does it find the end record of an
// empty archive, which stands at offset 0. It also keeps what libarchive does not tell: the stored
// name bytes (it cuts a name at a NUL and reads a backslash as "/") and the type a Unix mode gives (it
// reads a FIFO as a regular file).
Result<Reader::Directory> Reader::read_directory(std::string_view zip) {
    constexpr std::size_t kEndSize = 22, kLocatorSize = 20, kEnd64Size = 56, kEntrySize = 46;
    const Error damaged = make_error("the central directory is damaged");
    if (zip.size() < kEndSize) return make_error("no end of central directory record");
    // The last end record, its comment (at most 64 KiB) after it.
    std::size_t end = zip.size() - kEndSize;
    const std::size_t lowest = end > 0xFFFF ? end - 0xFFFF : 0;
    while (zip.compare(end, 4, "PK\x05\x06") != 0) {
        if (end == lowest) return make_error("no end of central directory record");
        --end;
    }
    std::uint64_t entries = little_endian(zip, end + 10, 2), size = little_endian(zip, end + 12, 4);
    std::uint64_t stated = little_endian(zip, end + 16, 4);
    std::size_t stop = end;  // the directory ends where the end records begin
    if (end >= kLocatorSize && zip.compare(end - kLocatorSize, 4, "PK\x06\x07") == 0) {
        const std::size_t locator = end - kLocatorSize;
        const std::uint64_t at = little_endian(zip, locator + 8, 8);
        if (at > locator || locator - at < kEnd64Size || zip.compare(at, 4, "PK\x06\x06") != 0) return damaged;
        entries = little_endian(zip, at + 32, 8);
        size = little_endian(zip, at + 40, 8);
        stated = little_endian(zip, at + 48, 8);
        stop = at;
    }
    if (size > stop) return damaged;
    // Counted back from its end, as data put before an archive moves all of it.
    std::size_t pos = stop - size;
    const std::uint64_t moved = pos - stated;  // modulo 2^64, as the offsets it corrects
    Directory directory;
    directory.entries = entries;
    for (std::uint64_t i = 0; i < entries; ++i) {
        if (stop - pos < kEntrySize || zip.compare(pos, 4, "PK\x01\x02") != 0) return damaged;
        const std::uint64_t length = kEntrySize + little_endian(zip, pos + 28, 2) + little_endian(zip, pos + 30, 2) +
                                     little_endian(zip, pos + 32, 2);
        if (length > stop - pos) return damaged;
        const std::string_view record = zip.substr(pos, length);
        pos += length;
        const auto offset = local_offset(record);
        const auto local = offset ? local_header(zip, *offset + moved) : std::nullopt;
        const std::string_view name = record.substr(kEntrySize, little_endian(record, 28, 2));
        // A record whose local header is missing or names another entry gives no name to trust.
        if (!local || local->first != name) continue;
        const bool unix_mode = little_endian(record, 5, 1) == 3;
        const std::uint64_t type = (little_endian(record, 38, 4) >> 16) & 0170000;
        const bool regular = !unix_mode || type == 0 || type == 0100000;
        // Two records of one local header stand only when they agree.
        const auto [it, added] = directory.by_data_start.try_emplace(local->second, Stored{std::string(name), regular});
        if (!added && (it->second.name != name || it->second.regular != regular)) it->second.regular = false;
    }
    return directory;
}

void Reader::Closer::operator()(archive* a) const { archive_read_free(a); }

Result<Reader> Reader::open(std::string_view bytes) {
    auto directory = read_directory(bytes);
    if (directory && directory->entries == 0) return Reader(nullptr, {});
    archive* a = archive_read_new();
    if (!a) return make_error("cannot create archive reader");
    Reader reader(a, directory ? std::move(directory->by_data_start) : std::map<std::uint64_t, Stored>());
    // The seekable reader starts from the central directory; memory input supports seeking.
    archive_read_support_format_zip_seekable(a);
    archive_read_support_filter_none(a);
    if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) return make_error(reader_error(a));
    if (!directory) return make_error(directory.error());
    return reader;
}

Result<std::optional<Reader::Entry>> Reader::next() {
    archive* a = archive_.get();
    if (!a) return std::optional<Entry>();  // an empty archive
    pending_ = {};
    deferred_error_.reset();
    eof_ = false;
    archive_entry* entry = nullptr;
    const int got = archive_read_next_header(a, &entry);
    if (got == ARCHIVE_EOF) return std::optional<Entry>();
    if (got < ARCHIVE_WARN) return make_error(reader_error(a));
    if (archive_entry_is_encrypted(entry)) return make_error("encrypted entries are not supported");
    Entry out;
    const char* utf8 = archive_entry_pathname_utf8(entry);
    const char* raw = archive_entry_pathname(entry);
    out.name = utf8 ? utf8 : (raw ? raw : "");
    out.is_folder = archive_entry_filetype(entry) == AE_IFDIR;
    // Tied to its record by where its data begins: libarchive has just read its local header.
    if (archive_entry_filetype(entry) == AE_IFREG) {
        const auto stored = stored_.find(static_cast<std::uint64_t>(archive_filter_bytes(a, 0)));
        if (stored != stored_.end() && stored->second.regular) out.file_name = stored->second.name;
    }
    if (out.is_folder) {
        eof_ = true;
        return std::optional<Entry>(std::move(out));
    }
    // Decoding the first block proves the method is supported: libarchive fails an unsupported one
    // (ARCHIVE_FAILED) and can go on to the next entry. Damaged data (ARCHIVE_FATAL here) or a
    // checksum found wrong at the end of a small entry (a warning) is a failure of reading the
    // content, so it waits for read_to, and an entry that is not wanted is passed over.
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    const int read = archive_read_data_block(a, &block, &size, &offset);
    if (read == ARCHIVE_FAILED) return make_error(reader_error(a));
    if (size > 0 && (read == ARCHIVE_OK || read == ARCHIVE_WARN)) pending_ = std::string_view(static_cast<const char*>(block), size);
    if (read == ARCHIVE_WARN || read == ARCHIVE_FATAL) deferred_error_ = reader_error(a);
    eof_ = read != ARCHIVE_OK;
    return std::optional<Entry>(std::move(out));
}

Status Reader::read_to(const std::function<Status(std::string_view)>& sink) {
    archive* a = archive_.get();
    if (!pending_.empty()) {
        if (auto sent = sink(std::exchange(pending_, {})); !sent) return sent;
    }
    if (deferred_error_) return make_error(*deferred_error_);
    while (!eof_) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int read = archive_read_data_block(a, &block, &size, &offset);
        if (read == ARCHIVE_EOF) break;
        if (read != ARCHIVE_OK && read != ARCHIVE_EOF) return make_error(reader_error(a));
        if (size == 0) continue;
        if (auto sent = sink(std::string_view(static_cast<const char*>(block), size)); !sent) return sent;
    }
    return ok_status();
}

std::optional<std::string> last_component(std::string_view name) {
    std::string_view last;
    std::size_t pos = 0;
    while (pos <= name.size()) {
        const auto end = std::min(name.find('/', pos), name.size());
        const auto part = name.substr(pos, end - pos);
        if (!part.empty() && part != ".") last = part;
        pos = end + 1;
    }
    if (last.empty() || last == "..") return std::nullopt;
    return std::string(last);
}

}  // namespace pelmo::zip
