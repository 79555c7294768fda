#include "utils/zip.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>

namespace pelmo::zip {

namespace {
std::string reader_error(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "unknown archive error";
}
}  // namespace

void Reader::Closer::operator()(archive* a) const { archive_read_free(a); }

Result<Reader> Reader::open(std::string_view bytes) {
    archive* a = archive_read_new();
    if (!a) return make_error("cannot create archive reader");
    Reader reader(a);
    // The seekable reader starts from the central directory; memory input supports seeking.
    archive_read_support_format_zip_seekable(a);
    archive_read_support_filter_none(a);
    if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) return make_error(reader_error(a));
    return reader;
}

Result<std::optional<Reader::Entry>> Reader::next() {
    archive* a = archive_.get();
    pending_.clear();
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
    if (out.is_folder) {
        eof_ = true;
        return std::optional<Entry>(std::move(out));
    }
    // Decoding the first block proves the method is supported and the data starts well. A
    // warning (a checksum found wrong at the end of a small entry) is a failure of reading the
    // content, so it waits for read_to.
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    const int read = archive_read_data_block(a, &block, &size, &offset);
    if (read < ARCHIVE_WARN) return make_error(reader_error(a));
    if (size > 0 && read != ARCHIVE_EOF) pending_.assign(static_cast<const char*>(block), size);
    if (read == ARCHIVE_WARN) deferred_error_ = reader_error(a);
    eof_ = read != ARCHIVE_OK;
    return std::optional<Entry>(std::move(out));
}

Status Reader::read_to(const std::function<Status(std::string_view)>& sink) {
    archive* a = archive_.get();
    if (!pending_.empty()) {
        if (auto sent = sink(pending_); !sent) return sent;
        pending_.clear();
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
