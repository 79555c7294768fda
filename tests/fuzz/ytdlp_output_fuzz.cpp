// What yt-dlp prints, as the program reads it: each line of a download through the output grammar
// (every event it sends is a valid line), the whole text as yt-dlp's record of the finished file
// (a path comes back only from a well-formed JSON string, without NUL, and the same again when
// read as the record's last line), and the whole text as a probe's standard output and as its
// standard error (the answer is a valid line either way), with the rule for lone surrogate escapes
// on its own.
#include "fuzz_support.hpp"
#include "services/download_manager.hpp"
#include "services/download_record.hpp"
#include "services/ytdlp.hpp"
#include "shell/bridge_protocol.hpp"
#include "utils/json_surrogates.hpp"

namespace fs = std::filesystem;
using namespace pelmo;

namespace {

// Checks each event as the shell would write it.
class EventCheck final : public app::AppHandle {
public:
    Result<fs::path> data_dir() const override { return make_error("none"); }
    Result<fs::path> resources_dir() const override { return make_error("none"); }
    void emit(std::string_view event, std::string payload) override {
        fuzz::check_json_line(shell::event_json(event, payload));
    }
    std::string package_version() const override { return "0.0.0"; }
    const app::ServiceEndpoints& endpoints() const override { return endpoints_; }

private:
    app::ServiceEndpoints endpoints_;
};

constexpr std::string_view kLink = "https://example.invalid/watch?v=fz1";

// The probe's surrogate rule: no surrogate fault is left for the reader, the length stays (so do
// the reader's error positions), a document the reader accepts reads the same, and a second pass
// finds nothing more.
void check_surrogate_rule(const std::string& document) {
    std::string rewritten = document;
    json::replace_lone_surrogate_escapes(rewritten);
    fuzz::check(rewritten.size() == document.size(), "the surrogate rule keeps the length", document);
    try {
        const json::Value parsed = json::Value::parse(rewritten);
        // The reader ends the input at a NUL byte: what follows may differ, the value may not.
        if (json::Value::accept(document))
            fuzz::check(parsed == json::Value::parse(document), "an accepted document reads the same", document);
    } catch (const json::Value::exception& e) {
        // The reader's own words, before it quotes the input.
        std::string_view reason = e.what();
        reason = reason.substr(0, reason.find("; last read:"));
        fuzz::check(reason.find("surrogate") == std::string_view::npos, "no lone surrogate escape is left", e.what());
    }
    std::string again = rewritten;
    json::replace_lone_surrogate_escapes(again);
    fuzz::check(again == rewritten, "a second pass finds nothing", rewritten);
}

void check_answer(const Result<std::string>& answer) {
    const app::Answer as_sent = answer ? app::Answer{true, *answer} : app::Answer{false, answer.error()};
    fuzz::check_json_line(shell::answer_json(json::Value(1), as_sent));
}

void check_record(std::string_view output) {
    namespace dm = services::download_manager;
    const auto path = dm::decode_record_line(output);
    if (path) {
        fuzz::check(path->find('\0') == std::string::npos, "a recorded path holds no NUL", *path);
        fuzz::check(path->size() <= output.size(), "a recorded path is never longer than its record", *path);
        // A record line is one line: no raw line feed can be part of it.
        fuzz::check(output.find('\n') == std::string_view::npos, "a record line holds no line feed", *path);
    }
    const auto last = dm::last_recorded_path(output);
    if (last) fuzz::check(!last->empty() && last->find('\0') == std::string::npos, "the last recorded path is a path", *last);
    if (path && !path->empty()) fuzz::check(last == path, "a one-line record gives its path", *path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static EventCheck app;
    const std::string_view output = fuzz::bytes_of(data, size);

    // Lines as the download's stream readers hand them over: up to and with each line feed, decoded lossily.
    std::string_view rest = output;
    while (!rest.empty()) {
        const auto feed = rest.find('\n');
        const auto length = feed == std::string_view::npos ? rest.size() : feed + 1;
        const std::string line = text::decode_lossy(rest.substr(0, length));
        services::download_manager::process_output_line(line, "stdout", "task-1", app);
        rest.remove_prefix(length);
    }

    check_record(output);

    check_surrogate_rule(text::decode_lossy(output));
    auto probed = services::ytdlp::read_probe_output(output, kLink);
    check_answer(probed ? Result<std::string>(probed->serialize()) : Result<std::string>(make_error(probed.error())));
    if (probed) {
        fuzz::check(output.find('\0') == std::string_view::npos, "no probe answer with a NUL byte is read", output);
        auto back = models::VideoInfo::deserialize(json::Value::parse(probed->serialize()));
        fuzz::check(back.ok(), "a probed video reads back as a record", probed->serialize());
    }
    check_answer(make_error(services::ytdlp::classify_failure(text::decode_lossy(output))));
    return 0;
}
