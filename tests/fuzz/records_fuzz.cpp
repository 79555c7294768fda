// The records' JSON forms. What a reader accepts is written back in a form it reads as the same
// record; a record written from arbitrary field values reads back equal; the release reader takes
// any text without harm.
#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <cmath>

#include "fuzz_support.hpp"
#include "models/app_settings.hpp"
#include "models/video_info.hpp"
#include "services/updater.hpp"

using namespace pelmo;

namespace {

// What a record's JSON reads back as; the record must match `expected`.
template <typename Record>
void check_reads_back(const std::string& written, const Record& expected) {
    fuzz::check(text::is_valid_utf8(written), "a written record is valid UTF-8", written);
    auto value = json::parse_strict(written);
    fuzz::check(value.ok(), "a written record is strict JSON", written);
    auto back = Record::deserialize(*value);
    fuzz::check(back.ok(), "a written record reads back", back ? written : back.error());
    fuzz::check(*back == expected, "a written record reads back equal", written);
}

void round_trip(const models::AppSettings& settings) {
    check_reads_back(settings.serialize(json::Style::compact), settings);
    check_reads_back(settings.serialize(json::Style::pretty), settings);
}

// A duration that is not finite is written as none.
void round_trip(const models::VideoInfo& video) {
    models::VideoInfo expected = video;
    if (expected.duration && !std::isfinite(*expected.duration)) expected.duration.reset();
    check_reads_back(video.serialize(), expected);
}

// Field text as a record holds it: UTF-8, control characters and NUL included.
std::string field(FuzzedDataProvider& in) { return text::decode_lossy(in.ConsumeRandomLengthString(48)); }

// Any bit pattern: NaN, infinities, subnormals and negative zero included.
double any_double(FuzzedDataProvider& in) { return std::bit_cast<double>(in.ConsumeIntegral<std::uint64_t>()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::bytes_of(data, size);
    auto value = json::parse_strict(text);
    if (value) {
        if (auto settings = models::AppSettings::deserialize(*value)) round_trip(*settings);
        if (auto video = models::VideoInfo::deserialize(*value)) round_trip(*video);
    }
    const bool release = services::updater::parse_release(text).ok();
    // No JSON text holds a raw NUL; nlohmann's reader would take one for the end of the text.
    if (text.find('\0') != std::string_view::npos)
        fuzz::check(!value && !release, "no text with a NUL byte reads as JSON", text);

    FuzzedDataProvider in(data, size);
    models::AppSettings settings;
    settings.download_dir = field(in);
    settings.default_format = field(in);
    settings.default_quality = field(in);
    settings.auto_update_ytdlp = in.ConsumeBool();
    settings.filename_template = field(in);
    settings.check_app_update_on_startup = in.ConsumeBool();
    round_trip(settings);

    models::VideoInfo video;
    video.id = field(in);
    video.title = field(in);
    video.thumbnail = field(in);
    if (in.ConsumeBool()) video.duration = any_double(in);
    video.channel = field(in);
    video.webpage_url = field(in);
    round_trip(video);
    return 0;
}
