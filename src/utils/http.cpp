#include "utils/http.hpp"

#include <curl/curl.h>
#include <glib.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "utils/text.hpp"

namespace pelmo::http {
namespace {

using Clock = std::chrono::steady_clock;

// The stall rule: at least this much body in each whole minute of the transfer.
constexpr auto kStallWindow = std::chrono::seconds(60);
constexpr std::uint64_t kStallMinimum = 60 * 1024;

// Counts the body bytes of each window since the start once their content encoding is undone: an
// encoded stream that decodes to nothing would satisfy a count of the bytes on the wire for ever.
struct StallWatch {
    Clock::time_point window_start = Clock::now();
    std::uint64_t in_window = 0;
    bool stalled = false;
};

struct Sink {
    CURL* curl;
    std::string* body;
    const Options* options;
    bool redirect = false;     // the head being read names a Location
    bool status_only = false;  // a failure status: its body is not read
    bool in_head = false;      // a head has begun and not yet ended
    StallWatch stall{};
    std::uint64_t received = 0;         // decoded bytes of a 2xx body so far
    std::optional<std::string> refused = std::nullopt;  // why the body was refused
    Stage refused_at = Stage::body;
};

// Ends the transfer as soon as the head of a failure status is in: its body is never used, and a
// server may be slow to send it. A head that libcurl follows (a redirect) is no answer yet.
std::size_t read_head(char* data, std::size_t size, std::size_t count, void* target) {
    auto* sink = static_cast<Sink*>(target);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        sink->redirect = false;
        sink->in_head = true;
    }
    if (line.size() > 9 && g_ascii_strncasecmp(line.data(), "location:", 9) == 0) sink->redirect = true;
    if (line != "\r\n" && line != "\n") return line.size();
    sink->in_head = false;
    long status = 0;
    curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
    const bool followed = status >= 300 && status <= 399 && sink->redirect;
    if (status < 300 || followed) return line.size();
    sink->status_only = true;
    return 0;  // aborts the transfer
}

// Refuses the piece that takes a body past its limit. Pieces come decoded, so a small compressed
// body that inflates without end is stopped as well.
std::size_t take_body(Sink& sink, std::string_view piece) {
    const Options& options = *sink.options;
    if (piece.size() > options.max_body - sink.received) {
        sink.refused = "the response body is over the limit of " + std::to_string(options.max_body) + " bytes";
        return 0;  // aborts the transfer
    }
    sink.received += piece.size();
    if (!options.sink) {
        sink.body->append(piece);
        return piece.size();
    }
    if (auto taken = options.sink(piece); !taken) {
        sink.refused = taken.error();
        sink.refused_at = Stage::sink;
        return 0;
    }
    return piece.size();
}

// The body of a failure status is never used, so it is not kept.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* target) {
    auto* sink = static_cast<Sink*>(target);
    sink->stall.in_window += size * count;
    long status = 0;
    curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status <= 299 && take_body(*sink, std::string_view(data, size * count)) == 0) return 0;
    if (sink->options->on_chunk) {
        curl_off_t length = -1;
        curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        sink->options->on_chunk(size * count,
                                length >= 0 ? std::optional<std::uint64_t>(length) : std::nullopt);
    }
    return size * count;
}

// Called about once a second whether data comes or not: ends the transfer when a whole window
// passed with too little body.
int watch_stall(void* target, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& watch = static_cast<Sink*>(target)->stall;
    const auto now = Clock::now();
    if (now - watch.window_start < kStallWindow) return 0;
    if (watch.in_window < kStallMinimum) {
        watch.stalled = true;
        return 1;  // aborts the transfer
    }
    watch.window_start = now;
    watch.in_window = 0;
    return 0;
}

std::string stall_text() {
    return "Operation too slow. Less than " + std::to_string(kStallMinimum) + " bytes received in the last " +
           std::to_string(kStallWindow.count()) + " seconds";
}

const char* reason_phrase(long status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return nullptr;
    }
}

}  // namespace

bool is_https(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    return url.size() > scheme.size() && text::equal_ignoring_ascii_case(url.substr(0, scheme.size()), scheme);
}

std::string status_text(long status) {
    const char* phrase = reason_phrase(status);
    return std::to_string(status) + " " + (phrase ? phrase : "<unknown status code>");
}

Result<Response> get(const std::string& url, const std::vector<Header>& headers, const Options& options) {
    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    CURL* curl = curl_easy_init();
    if (!curl) return make_error("error sending request for url (" + url + "): cannot create HTTP client");
    Response response;
    char detail[CURL_ERROR_SIZE] = {0};
    curl_slist* list = nullptr;
    for (const auto& [name, value] : headers) list = curl_slist_append(list, (name + ": " + value).c_str());

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, options.https_only ? "https" : "http,https");
    // Plain http after https would let anyone on the path choose the answer.
    const bool https_redirects = options.https_only || is_https(url);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, https_redirects ? "https" : "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
    Sink sink{curl, &response.body, &options};
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, read_head);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, watch_stall);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &sink);
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(curl, CURLOPT_CAINFO, ca);

    const CURLcode code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    std::string why = sink.stall.stalled ? stall_text() : detail[0] ? detail : curl_easy_strerror(code);
    const bool redirected = response.status >= 300 && response.status <= 399;
    char* landed = nullptr;  // the target of the redirect refused
    if (code == CURLE_UNSUPPORTED_PROTOCOL && redirected && https_redirects &&
        curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &landed) == CURLE_OK && landed)
        why = std::string("refused to follow a redirect from https to ") + landed;
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    if (code == CURLE_OK) return response;
    // A failure status stands as the answer with its body unread (read_head ended the transfer, or
    // the connection broke after the head); a 2xx one failed while its body was read. A redirect's
    // head is no answer.
    const bool final_head = response.status >= 200 && !redirected;
    if (sink.status_only || (final_head && !response.success())) {
        response.body.clear();
        return response;
    }
    if (sink.refused) {
        if (options.failed_at) *options.failed_at = sink.refused_at;
        return make_error(*sink.refused);
    }
    const Stage stage = sink.in_head ? Stage::head : final_head ? Stage::body : Stage::send;
    if (options.failed_at) *options.failed_at = stage;
    switch (stage) {
        case Stage::head: return make_error("cannot read the response headers: " + why);
        case Stage::body: return make_error("error decoding response body: " + why);
        default: return make_error("error sending request for url (" + url + "): " + why);
    }
}

Status fetch_to(const std::string& url, const std::vector<Header>& headers, const FailureTexts& texts,
                const BodySink& sink, std::uint64_t max_body) {
    Stage stage = Stage::send;
    Options options;
    options.sink = sink;
    options.max_body = max_body;
    options.failed_at = &stage;
    auto response = get(url, headers, options);
    if (!response) {
        const std::string_view prefix = stage == Stage::sink ? "" : stage == Stage::body ? texts.body : texts.send;
        return make_error(std::string(prefix) + response.error());
    }
    if (!response->success()) return make_error(std::string(texts.status) + status_text(response->status));
    return ok_status();
}

Result<std::string> fetch_body(const std::string& url, const std::vector<Header>& headers, const FailureTexts& texts,
                               std::uint64_t max_body) {
    std::string body;
    PELMO_TRY(fetched, fetch_to(url, headers, texts, [&body](std::string_view chunk) {
        body.append(chunk);
        return ok_status();
    }, max_body));
    return body;
}

}  // namespace pelmo::http
