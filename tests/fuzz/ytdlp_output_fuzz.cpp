// What yt-dlp prints, as the program reads it: each line of a download through the output grammar
// (every event it sends is a valid line) and the tracking of what a post-processor writes, and the
// whole text as a probe's standard output and as its standard error (the answer is a valid line
// either way), with the rule for lone surrogate escapes on its own. Whatever the lines say, neither the result nor the file a stop would remove lies
// outside the download's folder or inside the application's data folder.
#include "fuzz_support.hpp"
#include "services/download_manager.hpp"
#include "services/download_unfinished_files.hpp"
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

// The download folder is the parent of our working folder, which stands for the data folder: the
// seeds' relative paths land in the data folder, with ".." in the download folder, and their
// folders exist, so the result is stored unless the rule refuses it.
struct Folders {
    fs::path data = services::download_manager::ytdlp_working_folder();
    fs::path download = data.parent_path();
    services::download_manager::DownloadFolder folder{download.string(), "%(title)s.%(ext)s", data};
};

// Checked as text, apart from the rule's own way: below the download folder, not in the data folder.
void check_chosen(const Folders& folders, const std::optional<fs::path>& chosen, std::string_view what) {
    if (!chosen) return;
    const std::string path = chosen->lexically_normal().string();
    const std::string download = folders.download.string(), data = folders.data.string();
    const std::string below = download.ends_with('/') ? download : download + "/";
    const bool inside = path.size() > below.size() && path.starts_with(below);
    const bool in_data = path == data || path.starts_with(data.ends_with('/') ? data : data + "/");
    fuzz::check(inside && !in_data, what, path);
}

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static EventCheck app;
    static const Folders folders;
    const std::string_view output = fuzz::bytes_of(data, size);

    // Lines as the download's stream readers hand them over: up to and with each line feed, decoded lossily.
    auto last_destination = std::make_shared<Guarded<std::optional<fs::path>>>();
    // Only read: nothing is removed here.
    services::download_manager::UnfinishedFiles unfinished(folders.folder, ".mp3");
    std::string_view rest = output;
    while (!rest.empty()) {
        const auto feed = rest.find('\n');
        const auto length = feed == std::string_view::npos ? rest.size() : feed + 1;
        const std::string line = text::decode_lossy(rest.substr(0, length));
        unfinished.observe(line);
        services::download_manager::process_output_line(line, "stdout", "task-1", app, last_destination, folders.folder);
        check_chosen(folders, unfinished.writing(), "the file a stop removes is the download's");
        if (auto held = last_destination->lock()) check_chosen(folders, **held, "the result is the download's");
        rest.remove_prefix(length);
    }

    check_surrogate_rule(text::decode_lossy(output));
    auto probed = services::ytdlp::read_probe_output(output, kLink);
    check_answer(probed ? Result<std::string>(probed->serialize()) : Result<std::string>(make_error(probed.error())));
    if (probed) {
        auto back = models::VideoInfo::deserialize(json::Value::parse(probed->serialize()));
        fuzz::check(back.ok(), "a probed video reads back as a record", probed->serialize());
    }
    check_answer(make_error(services::ytdlp::classify_failure(text::decode_lossy(output))));
    return 0;
}
