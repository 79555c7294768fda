#pragma once
// HTTP GET through libcurl: a new handle per request, redirects followed, http and https only. A
// request made over https follows no redirect to plain http.
// Gives up when no connection is made within 30 s, or when fewer than 60 KiB of body arrive in a
// minute (each whole minute from the start counts on its own, so bursts cannot keep a trickle alive;
// bytes count once decoded, so a compressed stream of empty blocks cannot either).
// A body is refused once it passes its limit after content decoding (1 GiB unless said otherwise).
// libcurl reads no CA variable itself: SSL_CERT_FILE, when set, is the CA file.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/result.hpp"

namespace pelmo::http {

using Header = std::pair<std::string, std::string>;

// The largest tool download is a few hundred MB; a server may not fill memory or disk beyond this.
inline constexpr std::uint64_t kMaxBody = std::uint64_t{1} << 30;
// A JSON answer is parsed into a tree many times its size: no real one comes near this.
inline constexpr std::uint64_t kMaxJsonBody = std::uint64_t{8} << 20;

// Takes the decoded body piece by piece; an error ends the transfer.
using BodySink = std::function<Status(std::string_view)>;

struct Response {
    long status = 0;
    std::string body;

    bool success() const { return status >= 200 && status <= 299; }
};

// Where a failed request stopped: no answer at all, while reading the head of the answer (its
// error says so), while reading the body of a 2xx answer, or in the sink, whose error is then the
// failure as it gave it.
enum class Stage { send, head, body, sink };

struct Options {
    bool https_only = false;  // refuse plain http, also on redirects
    // Called for each received chunk with its size and the announced total, when there is one.
    std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)> on_chunk;
    // Where the body of a 2xx answer goes as it arrives; without one it is kept in Response::body.
    BodySink sink;
    std::uint64_t max_body = kMaxBody;  // bytes after content decoding
    Stage* failed_at = nullptr;  // when given, set to the stage at which a request failed
};


// Any status is a response; a non-2xx one comes as soon as its head is in, its body unread. The
// error is the request's own failure text.
Result<Response> get(const std::string& url, const std::vector<Header>& headers, const Options& options = {});

// The prefixes put before the failure of each stage of a request whose body is wanted whole.
struct FailureTexts {
    std::string_view send;    // no answer, or no whole head: "<send><request's error>"
    std::string_view body;    // a 2xx answer whose body could not be read: "<body><request's error>"
    std::string_view status;  // any other status: "<status>404 Not Found"
};

// Streams the body of a 2xx answer to `sink`, or fails with the prefix of the stage it failed at;
// the sink's own error comes as it gave it.
Status fetch_to(const std::string& url, const std::vector<Header>& headers, const FailureTexts& texts,
                const BodySink& sink, std::uint64_t max_body = kMaxBody);

// The body of a 2xx answer, or the failure with the prefix of the stage it failed at.
Result<std::string> fetch_body(const std::string& url, const std::vector<Header>& headers, const FailureTexts& texts,
                               std::uint64_t max_body);

// Streams the body of a 2xx answer into a file that `make` creates once the answer is a success
// (so a failed request creates nothing) and answers it; a chunk the file refuses fails with
// `write_failure` before the file's error.
template <typename File, typename Make>
Result<File> fetch_to_file(const std::string& url, const std::vector<Header>& headers, const FailureTexts& texts,
                           Make make, std::string_view write_failure) {
    std::optional<File> file;
    const auto ready = [&]() -> Status {
        if (file) return ok_status();
        PELMO_TRY(made, make());
        file.emplace(std::move(*made));
        return ok_status();
    };
    PELMO_TRY(fetched, fetch_to(url, headers, texts, [&](std::string_view chunk) -> Status {
        PELMO_TRY(opened, ready());
        if (auto written = file->write(chunk); !written) return make_error(std::string(write_failure) + written.error());
        return ok_status();
    }));
    PELMO_TRY(opened, ready());  // an empty body
    return std::move(*file);
}

// The address names the https scheme (in any case).
bool is_https(std::string_view url);

// "404 Not Found"; a code without a standard reason phrase: "599 <unknown status code>".
std::string status_text(long status);

}  // namespace pelmo::http
