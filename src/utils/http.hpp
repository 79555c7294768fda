#pragma once
// HTTP GET through libcurl: a new handle per request, redirects followed, http and https only. A
// request made over https follows no redirect to plain http.
// Gives up when no connection is made within 30 s or the transfer stalls below 1 byte/s for 60 s.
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

struct Response {
    long status = 0;
    std::string body;

    bool success() const { return status >= 200 && status <= 299; }
};

// Where a failed request stopped: no answer at all, or while reading the body of a 2xx answer.
enum class Stage { send, body };

struct Options {
    bool https_only = false;  // refuse plain http, also on redirects
    // Called for each received chunk with its size and the announced total, when there is one.
    std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)> on_chunk;
    Stage* failed_at = nullptr;  // when given, set to the stage at which a request failed
};


// Any status is a response; a non-2xx one comes as soon as its head is in, its body unread. The
// error is the request's own failure text.
Result<Response> get(const std::string& url, const std::vector<Header>& headers, const Options& options = {});

// The prefixes put before the failure of each stage of a request whose body is wanted whole.
struct FailureTexts {
    std::string_view send;    // no answer: "<send><request's error>"
    std::string_view body;    // a 2xx answer whose body could not be read: "<body><request's error>"
    std::string_view status;  // any other status: "<status>404 Not Found"
};

// The body of a 2xx answer, or the failure with the prefix of the stage it failed at.
Result<std::string> fetch_body(const std::string& url, const std::vector<Header>& headers, const FailureTexts& texts);

// The address names the https scheme (in any case).
bool is_https(std::string_view url);

// "404 Not Found"; a code without a standard reason phrase: "599 <unknown status code>".
std::string status_text(long status);

}  // namespace pelmo::http
