// config.json as the settings store finds it: bytes that are not UTF-8 fail the reading, a valid
// record reads as itself and anything else (a file over the size limit too) as the defaults; what
// is then saved reads back equal.
#include "fuzz_support.hpp"
#include "services/config.hpp"
#include "shell/shell_app.hpp"

namespace fs = std::filesystem;
using namespace pelmo;

namespace {

struct Fixture {
    fs::path data = fuzz::scratch_dir() / "data";
    shell::ShellApp app{shell::ShellOptions{.data_dir = data}, nullptr};
    models::AppSettings defaults;

    Fixture() {
        fs::create_directories(data);
        defaults = models::AppSettings::defaults();
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Fixture& f = fixture();
    const std::string_view text = fuzz::bytes_of(data, size);
    fuzz::write_file(f.data / "config.json", text);

    auto loaded = services::config::load_settings(f.app);
    const bool too_large = size > services::config::kMaxFileSize;
    if (!too_large && !text::is_valid_utf8(text)) {
        fuzz::check(!loaded && loaded.error() == "Cannot read config file: stream did not contain valid UTF-8",
                    "a file that is not UTF-8 fails the reading", loaded ? loaded->serialize() : loaded.error());
        return 0;
    }
    fuzz::check(loaded.ok(), "a UTF-8 file reads as settings", loaded ? "" : loaded.error());
    auto parsed = services::config::parse_settings_file(text);
    fuzz::check(*loaded == (parsed && !too_large ? *parsed : f.defaults), "a file reads as its record or the defaults",
                loaded->serialize());

    auto saved = services::config::save_settings(f.app, *loaded);
    fuzz::check(saved.ok(), "the settings are saved", saved ? "" : saved.error());
    auto again = services::config::load_settings(f.app);
    fuzz::check(again && *again == *loaded, "saved settings read back equal", again ? again->serialize() : again.error());
    return 0;
}
