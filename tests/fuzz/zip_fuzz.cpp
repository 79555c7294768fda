// A ZIP archive held in memory: the install's extraction of ffmpeg against what the reader's own walk
// says it must answer (the first regular file whose stored name ends in exactly "ffmpeg", whole or
// not at all, refused past the size limit), its answer a valid line; then every entry read to its end.
#include "fuzz_support.hpp"
#include "services/tool_installer.hpp"
#include "shell/bridge_protocol.hpp"
#include "utils/zip.hpp"

namespace fs = std::filesystem;
using namespace pelmo;

namespace {

// Small, so that a short input can inflate past it.
constexpr std::uint64_t kLimit = 1 << 16;

// What the extraction must answer, by the same walk: the failure's prefix, or the content.
struct Expected {
    std::string failure;  // "" when the content is extracted
    std::string content;
};

// Printable ASCII without a backslash: the reader gives such a stored name unchanged.
bool plain_name(std::string_view name) {
    for (const char c : name)
        if (c < 0x20 || c > 0x7e || c == '\\') return false;
    return true;
}

Expected walk(std::string_view archive, const fs::path& dest) {
    auto reader = zip::Reader::open(archive);
    if (!reader) return {"Cannot open downloaded ZIP archive: ", ""};
    for (;;) {
        auto entry = reader->next();
        if (!entry) return {"Cannot read ZIP entry: ", ""};
        if (!*entry) return {"Cannot find 'ffmpeg' inside the downloaded ZIP archive.", ""};
        const auto& file_name = (*entry)->file_name;
        if (file_name && plain_name(*file_name))
            fuzz::check((*entry)->name == *file_name, "a regular file is tied to its own record",
                        (*entry)->name + " | " + *file_name);
        if (!file_name || zip::last_component(*file_name) != "ffmpeg") continue;
        std::string content;
        bool past = false;
        auto read = reader->read_to([&](std::string_view chunk) -> Status {
            content.append(chunk);
            if (content.size() <= kLimit) return ok_status();
            past = true;
            return make_error("past");
        });
        if (past) return {"Cannot extract '" + dest.string() + "': the entry inflates to more than 65536 bytes", ""};
        if (!read) return {"Cannot extract '" + dest.string() + "': ", ""};
        return {"", std::move(content)};
    }
}

void read_every_entry(std::string_view archive) {
    auto reader = zip::Reader::open(archive);
    if (!reader) return;
    for (;;) {
        auto entry = reader->next();
        if (!entry || !*entry) return;
        for (const auto& name : {std::optional<std::string>((*entry)->name), (*entry)->file_name}) {
            const auto last = name ? zip::last_component(*name) : std::nullopt;
            if (last)
                fuzz::check(!last->empty() && *last != "." && *last != ".." && last->find('/') == std::string::npos,
                            "an entry's last name component is one plain name", *last);
        }
        fuzz::check(!(*entry)->is_folder || !(*entry)->file_name, "a folder is no regular file", (*entry)->name);
        (void)reader->read_to([](std::string_view) { return ok_status(); });
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path dest = fuzz::scratch_dir() / "ffmpeg";
    const std::string_view archive = fuzz::bytes_of(data, size);
    std::error_code ec;
    fs::remove(dest, ec);

    const Expected expected = walk(archive, dest);
    auto extracted = services::tool_installer::extract_zip_binary(archive, "ffmpeg", dest, kLimit);
    bool only_ffmpeg = true;
    for (const auto& entry : fs::directory_iterator(fuzz::scratch_dir(), ec)) only_ffmpeg &= entry.path() == dest;
    fuzz::check(only_ffmpeg, "no temporary file is left behind");
    fuzz::check(extracted.ok() == fs::exists(dest), "ffmpeg is there exactly when the extraction succeeded",
                extracted ? "" : extracted.error());
    if (expected.failure.empty()) {
        fuzz::check(extracted.ok(), "the first regular file named ffmpeg is extracted", extracted ? "" : extracted.error());
        fuzz::check(fuzz::read_file(dest) == expected.content, "the extracted file is that entry's content whole");
    } else {
        fuzz::check(!extracted.ok(), "nothing is extracted where the walk finds no whole ffmpeg", expected.failure);
        const bool prefix = expected.failure.ends_with(": ");
        fuzz::check(prefix ? extracted.error().starts_with(expected.failure) : extracted.error() == expected.failure,
                    "the failure is the one the walk meets", extracted.error() + " | " + expected.failure);
        fuzz::check_json_line(shell::answer_json(json::Value(1), app::Answer{false, extracted.error()}));
    }
    read_every_entry(archive);
    return 0;
}
