#include "services/ytdlp.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "app/logging.hpp"
#include "services/ytdlp_failure.hpp"
#include "utils/descriptors.hpp"
#include "utils/json_surrogates.hpp"
#include "utils/process.hpp"
#include "utils/text.hpp"

namespace pelmo::services::ytdlp {

namespace {

const std::string* string_at(const json::Value& doc, const char* key) {
    if (!doc.is_object()) return nullptr;
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

std::string thumbnail_of(const json::Value& doc) {
    if (const auto* direct = string_at(doc, "thumbnail")) return *direct;
    if (!doc.is_object()) return {};
    auto list = doc.find("thumbnails");
    if (list == doc.end() || !list->is_array() || list->empty()) return {};
    if (const auto* url = string_at(list->back(), "url")) return *url;
    return {};
}

}  // namespace

std::filesystem::path program_path(const std::string& tools_dir) { return std::filesystem::path(tools_dir) / "yt-dlp"; }

std::vector<std::string> probe_arguments(std::string_view trimmed_url) {
    return {"--dump-json", "--no-playlist", "--", std::string(trimmed_url)};
}

models::VideoInfo video_info_from_json(const json::Value& doc, std::string_view trimmed_url) {
    models::VideoInfo info;
    const auto* id = string_at(doc, "id");
    info.id = id ? *id : "";
    const auto* title = string_at(doc, "title");
    info.title = title ? *title : "Unknown title";
    info.thumbnail = thumbnail_of(doc);
    if (doc.is_object()) {
        auto duration = doc.find("duration");
        if (duration != doc.end() && duration->is_number()) info.duration = duration->get<double>();
    }
    if (const auto* channel = string_at(doc, "channel")) info.channel = *channel;
    else if (const auto* uploader = string_at(doc, "uploader")) info.channel = *uploader;
    else info.channel = "Unknown channel";
    const auto* page = string_at(doc, "webpage_url");
    info.webpage_url = page ? *page : std::string(trimmed_url);
    return info;
}

Result<models::VideoInfo> read_probe_output(std::string_view out, std::string_view trimmed_url) {
    std::string document = text::decode_lossy(out);
    // A lone surrogate escape reads as U+FFFD, as a raw invalid byte does.
    json::replace_lone_surrogate_escapes(document);
    json::Value doc;
    try {
        doc = json::Value::parse(document);
    } catch (const json::Value::exception& e) {
        // Also a number beyond the range of a double. The reader quotes the bytes it stopped at,
        // which may be a part of a character.
        return make_error("Cannot parse yt-dlp output: " + text::decode_lossy(e.what()));
    }
    // The reader took a NUL after the value for the end of the text.
    if (json::stray_nul(document))
        return make_error("Cannot parse yt-dlp output: a NUL byte after the value; expected end of input");
    return video_info_from_json(doc, trimmed_url);
}

std::string classify_failure(std::string_view stderr_text) {
    FailureReader reader;
    reader.feed(stderr_text);
    reader.finish();
    return reader.message();
}

// The start of standard error that the log shows; the rules read all of it as it arrives.
constexpr std::size_t kProbeErrorKept = 64 * 1024;

namespace {

// Probes take turns when the descriptors free at the first one cannot serve them all at once:
// each holds three while it runs (its two outputs and its pidfd), and kKeptFree stay for a start's
// own needs, a download with its folder, a tool check, the log and the rest.
constexpr long kProbeDescriptors = 3;
constexpr long kKeptFree = 32;

class ProbeTurns {
public:
    ProbeTurns() {
        const auto free = descriptors::available();
        // Unknown: the task runtime's own bound is the only one.
        left_ = free ? std::max(1L, (*free - kKeptFree) / kProbeDescriptors) : kProbeRunsUnbounded;
    }

    void take() {
        std::unique_lock lock(mutex_);
        turn_.wait(lock, [this] { return left_ > 0; });
        --left_;
    }
    void give() {
        {
            std::lock_guard lock(mutex_);
            ++left_;
        }
        turn_.notify_one();
    }

private:
    static constexpr long kProbeRunsUnbounded = 1L << 20;
    std::mutex mutex_;
    std::condition_variable turn_;
    long left_;
};

// Never destroyed: a probe may still run when the process ends.
ProbeTurns& probe_turns() {
    static auto* turns = new ProbeTurns;
    return *turns;
}

struct ProbeTurn {
    ProbeTurn() { probe_turns().take(); }
    ~ProbeTurn() { probe_turns().give(); }
    ProbeTurn(const ProbeTurn&) = delete;
    ProbeTurn& operator=(const ProbeTurn&) = delete;
};

}  // namespace

Result<models::VideoInfo> analyze_video(std::string_view url, const std::filesystem::path& ytdlp,
                                        std::chrono::seconds time_limit) {
    const std::string trimmed(text::trim(url));
    if (trimmed.empty()) return make_error("URL is empty");

    std::vector<std::string> argv{ytdlp.string()};
    for (auto& arg : probe_arguments(trimmed)) argv.push_back(std::move(arg));
    FailureReader failure;
    auto run = [&] {
        const ProbeTurn turn;
        return process::run_bounded(argv, {kProbeOutputLimit, kProbeErrorKept, time_limit,
                                               [&](std::string_view bytes) { failure.feed(bytes); }});
    }();
    if (!run) return make_error("yt-dlp launch error: " + run.error());

    auto failed = [&](std::string_view detail, std::string message) -> Result<models::VideoInfo> {
        log::warn("analyze_video failed for " + trimmed + ": " + std::string(detail));
        return make_error(std::move(message));
    };
    using Stopped = process::Output::Stopped;
    // The application is ending: nothing failed, and nobody waits for the answer.
    if (run->stopped == Stopped::quit) return make_error(std::string(kCannotFetch) + "the application is closing");
    if (run->stopped == Stopped::output_limit) {
        const std::string reason = "yt-dlp's answer is larger than " + std::to_string(kProbeOutputLimit >> 20) + " MiB";
        return failed(reason, std::string(kCannotFetch) + reason);
    }
    if (run->stopped == Stopped::time_limit) {
        const std::string reason = "yt-dlp gave no answer within " + std::to_string(time_limit.count()) + " s";
        return failed(reason, std::string(kCannotFetch) + reason);
    }
    if (!run->success()) {
        failure.finish();
        return failed(failure.log_text(run->err), failure.message());
    }
    return read_probe_output(run->out, trimmed);
}

}  // namespace pelmo::services::ytdlp
