// A ZIP archive held in memory: the install's extraction of ffmpeg (it leaves the file whole or not
// at all, and its answer is a valid line), then every entry read to its end.
#include "fuzz_support.hpp"
#include "services/tool_installer.hpp"
#include "shell/bridge_protocol.hpp"
#include "utils/zip.hpp"

namespace fs = std::filesystem;
using namespace pelmo;

namespace {

constexpr std::string_view kFailures[] = {
    "Cannot open downloaded ZIP archive: ",
    "Cannot read ZIP entry: ",
    "Cannot find 'ffmpeg' inside the downloaded ZIP archive.",
    "Cannot extract '",
};

bool known_failure(const std::string& error) {
    for (auto prefix : kFailures)
        if (error.starts_with(prefix)) return true;
    return false;
}

void read_every_entry(std::string_view archive) {
    auto reader = zip::Reader::open(archive);
    if (!reader) return;
    for (;;) {
        auto entry = reader->next();
        if (!entry || !*entry) return;
        if (auto last = zip::last_component((*entry)->name)) {
            fuzz::check(!last->empty() && *last != "." && *last != ".." && last->find('/') == std::string::npos,
                        "an entry's last name component is one plain name", *last);
        }
        (void)reader->read_to([](std::string_view) { return ok_status(); });
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path dest = fuzz::scratch_dir() / "ffmpeg";
    const std::string_view archive = fuzz::bytes_of(data, size);
    std::error_code ec;
    fs::remove(dest, ec);

    auto extracted = services::tool_installer::extract_zip_binary(archive, "ffmpeg", dest);
    bool only_ffmpeg = true;
    for (const auto& entry : fs::directory_iterator(fuzz::scratch_dir(), ec)) only_ffmpeg &= entry.path() == dest;
    fuzz::check(only_ffmpeg, "no temporary file is left behind");
    fuzz::check(extracted.ok() == fs::exists(dest), "ffmpeg is there exactly when the extraction succeeded",
                extracted ? "" : extracted.error());
    if (!extracted) {
        fuzz::check(known_failure(extracted.error()), "the failure is one of the install's", extracted.error());
        fuzz::check_json_line(shell::answer_json(json::Value(1), app::Answer{false, extracted.error()}));
    }
    read_every_entry(archive);
    return 0;
}
