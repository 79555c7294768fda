// Bounded reads: the parse time of JSON made of many small objects with the reader of today and
// with nlohmann's callback parser (the reader before), then the time and the peak resident memory
// of pelmo-host on each outsize answer or file. A fresh host for each; loopback fixtures only.
// Usage: pelmo_bounds_bench [parse|host|all] [before-8]  ("before-8": also the callback parser on
//        8 MiB where that takes minutes, not hours)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "bench_support.hpp"
#include "services/config.hpp"
#include "services/updater.hpp"
#include "tools_support.hpp"
#include "update_support.hpp"
#include "utils/json_read.hpp"

namespace {

using namespace tools_test;
using Clock = std::chrono::steady_clock;

// Prints two groups of figures, chosen by the first argument: in-process parse times, and time
// with peak memory for requests to host processes. Each host group builds its outsize fixtures
// once, then gives every case a new HostSession or start_host process and passes it to report,
// which times one request. Routes and files must be ready before the request goes out, since the
// host fetches or reads them while the clock runs. The cases share only the fixture server and the
// work folder, where each has a data folder of its own.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// "[OBJ,OBJ,…]" of about `bytes` bytes.
std::string array_of(const std::string& object, std::size_t bytes) {
    // The 2 counts the next comma and the closing bracket, so a result of two or more objects
    // stays below the asked size. With "{}" and 10 bytes, "[{}" (3) grows to "[{},{}" (6), stops
    // as 6 + 2 + 2 is not below 10, and returns 7 bytes. At least one object is written, however
    // small the size.
    std::string out = "[" + object;
    while (out.size() + object.size() + 2 < bytes) out += "," + object;
    return out + "]";
}

// Any callback makes nlohmann 3.11 walk the parent container at each object's end.
bool parse_with_callback(const std::string& text) {
    // Keeps every value, so the result is the same as without a callback. The false below turns
    // exceptions off: bad text comes back as a discarded value.
    const auto keep = [](int, pelmo::json::Value::parse_event_t, pelmo::json::Value&) { return true; };
    return !pelmo::json::Value::parse(text, keep, false).is_discarded();
}

void parse_figures(bool before_8) {
    for (const std::string object : {"{}", "{\"a\":0}"}) {
        // Filled in the 1 MiB pass and read in the 8 MiB pass, so the sizes must run in this
        // order.
        double callback_1_mib = 0;
        for (const std::size_t mib : {1, 8}) {
            const std::string text = array_of(object, mib << 20);
            // The best of three: the first run also pays for the allocator's first pages.
            bool linear = false;
            // Larger than any real run, so the first one replaces it.
            double after = 1e9;
            for (int run = 0; run < 3; ++run) {
                const auto start = Clock::now();
                linear = pelmo::json::parse_linear(text, pelmo::json::RepeatedKeys::mark).has_value();
                after = std::min(after, seconds_since(start));
            }
            std::printf("%zu MiB of %-8s linear %8.3f s", mib, object.c_str(), after);
            // The callback parser's time grows with the square of the size: 8 MiB takes about 64
            // times as long as 1 MiB, and is measured only when that is minutes, not hours.
            if (mib == 1 || (before_8 && callback_1_mib < 10)) {
                // With 10 s as the bound at 1 MiB, the expected time at 8 MiB stays under about
                // 640 s.
                const auto start = Clock::now();
                const bool callback = parse_with_callback(text);
                const double before = seconds_since(start);
                if (mib == 1) callback_1_mib = before;
                std::printf("   callback %8.3f s", before);
                if (callback != linear) std::printf("  (the two disagree)");
            }
            std::printf("\n");
            // Shows the finished row before the next size, which may take minutes.
            std::fflush(stdout);
        }
    }
}

// Sends one request to a fresh host and reports the time to its answer and the host's peak.
void report(const char* label, HostSession& host, const std::function<int()>& send) {
    // An answered request proves that the host is up, so its start does not count in the time
    // below.
    host.call("get_queue");
    const auto start = Clock::now();
    const int id = send();
    // The answer is parsed before the clock is read, so that parse is part of the figure.
    const json answer = json::parse(host.wait_raw(id));
    const double took = seconds_since(start);
    // Read while the caller's host is still running; /proc holds nothing for a process that is
    // gone.
    const long peak = pelmo::testing::peak_resident_kib(host.pid());
    // A refusal is a result here, not a failure of the bench: its error text ends the row. On
    // success a string "message" in the value takes the place of "ok".
    std::string outcome = answer["ok"] == true ? "ok" : answer.value("error", "");
    if (answer["ok"] == true && answer["value"].is_object() && answer["value"].contains("message") &&
        answer["value"]["message"].is_string())
        outcome = answer["value"]["message"];
    std::printf("%-44s %7.2f s  peak %7.1f MiB  %.110s\n", label, took, peak / 1024.0, outcome.c_str());
    std::fflush(stdout);
}

void tools_figures(const fs::path& work) {
    HttpServer server(work);
    std::string array = "[";
    array.reserve((std::size_t{64} << 20) + 2);
    while (array.size() < (std::size_t{64} << 20)) array += "0,";
    // The loop ends on a comma, so one more 0 is needed to make the array valid JSON.
    array += "0]";
    write_file(work / "array.json", array);
    json padded = release_json("2025.09.09", {{"yt-dlp", "{base}/dl/yt-dlp"}});
    // The padded releases keep their usual members and gain one large array, so they differ from a
    // normal release in size alone.
    padded["pad"] = json::parse(array_of("{}", std::size_t{2} << 20));
    json largest = release_json("2025.09.09", {{"yt-dlp", "{base}/dl/yt-dlp"}});
    // The 1024 bytes held back leave room for the release's own members.
    largest["pad"] = json::parse(array_of("{}", (std::size_t{8} << 20) - 1024));  // just under the limit
    const json asset = {{"body", "#!/bin/sh\nprintf '%s\\n' 2025.09.09\n"}};
    // 100 MiB in pieces of 8 KiB is 12800 pieces; at 50 s each that is 640000 s, over seven days,
    // so the body cannot end within a run.
    const json burst = {{"burst", {{"length", 100 << 20}, {"bytes", 8192}, {"every", 50}}}};
    const json release = {{"body", release_json("2025.09.09", {{"yt-dlp", "{base}/dl/yt-dlp"}}).dump()}};
    // What the server gives for the release request and for the yt-dlp download; the label is the
    // row's name.
    struct Case {
        const char* label;
        json release;
        json asset;
    };
    const Case cases[] = {
        {"install_tool yt-dlp, release of a 64 MiB array", {{"body_file", (work / "array.json").string()}}, asset},
        {"install_tool yt-dlp, release of a gzip 1 GiB array", {{"gzip_array", std::uint64_t{1} << 30}}, asset},
        {"install_tool yt-dlp, release padded by 2 MiB", {{"body", padded.dump()}}, asset},
        {"install_tool yt-dlp, release padded to 8 MiB", {{"body", largest.dump()}}, asset},
        {"install_tool yt-dlp, 8 KiB every 50 s", release, burst},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path data = work / ("tools-" + std::to_string(n++));
        fs::create_directories(data / "res");
        // Both tools are present before the host starts, yt-dlp with an earlier version than the
        // release offers.
        write_tool(data / "tools/yt-dlp", "2025.01.15");
        write_tool(data / "tools/ffmpeg", "ffmpeg version 5.1");
        // Replaces the routes of the previous case, whose host has ended with its loop pass.
        server.set_routes({{pelmo::services::updater::kReleasePath, c.release}, {"/dl/yt-dlp", c.asset}});
        HostSession host({"--data-dir", data.string(), "--resource-dir", (data / "res").string(), "--github-api",
                          server.base()});
        report(c.label, host, [&] { return host.send("install_tool", {{"tool", "yt-dlp"}}); });
    }
}

void json_figures(const fs::path& work) {
    const fs::path data = work / "settings";
    fs::create_directories(data);
    const std::string head = R"({"download_dir":"/d","default_format":"mp3","default_quality":"720p",)"
                             R"("auto_update_ytdlp":false,"filename_template":"%(id)s","check_app_update_on_startup":true)";
    // The 16 bytes cover what is added around the array: 7 for the "pad" key with its comma and
    // colon, 1 for the closing brace. The file thus stays just under kMaxFileSize.
    write_file(data / "config.json",
               head + ",\"pad\":" + array_of("{}", pelmo::services::config::kMaxFileSize - head.size() - 16) + "}");
    {
        // The braces end this host before the next one starts.
        HostSession host({"--data-dir", data.string(), "--resource-dir", (data / "res").string()});
        report("get_settings, 1 MiB settings file of {}", host, [&] { return host.send("get_settings"); });
    }
    HostSession host({"--data-dir", (work / "lines").string(), "--resource-dir", (work / "res").string()});
    const json pad = json::parse(array_of("{}", 1 << 20));
    report("health_check carrying 1 MiB of {}", host, [&] { return host.send("health_check", {{"pad", pad}}); });
}

void update_figures(const fs::path& work) {
    using namespace pelmo::test;
    const TestCa ca = make_test_ca(work);
    const KeyPair key = make_key_pair(work, "release");
    HttpServer server(work, Tls{ca.server_cert, ca.server_key});
    std::string build = "#!/bin/sh\necho 0.2.0\nexit 0\n";
    // The padding follows "exit 0" and a line end, so the shell leaves before it reaches the 200
    // MiB of '#' and the build still runs as a script.
    build.resize(std::size_t{200} << 20, '#');
    write_file(work / "build", build);
    // Signed over the finished file: any later change to build would make the signature wrong.
    const json manifest = {{"body", json{{"version", "0.2.0"},
                                         {"platforms", {{"linux-x86_64", {{"url", server.base() + "/pelmo"},
                                                                          {"signature", sign_file(work / "build", key)}}}}}}
                                        .dump()}};
    // One row: the command to send, and what the server gives for the manifest and for the build.
    // The check has a null artifact.
    struct Case {
        const char* label;
        const char* cmd;
        json manifest;
        json artifact;
    };
    const Case cases[] = {
        {"check_app_update, endless manifest", "check_app_update", {{"endless", true}}, json()},
        {"install_app_update, endless artifact", "install_app_update", manifest, {{"endless", true}}},
        {"install_app_update, signed 200 MiB", "install_app_update", manifest, {{"body_file", (work / "build").string()}}},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path dir = work / ("update-" + std::to_string(n++));
        fs::create_directories(dir / "install");
        // A new 0.1.1 program for each case, so none starts from what the previous one installed.
        write_file(dir / "install/pelmo", "#!/bin/sh\necho 0.1.1\n");
        server.set_routes({{"/latest.json", c.manifest}, {"/pelmo", c.artifact}});
        auto host = start_host({"--data-dir", (dir / "data").string(), "--resource-dir", (dir / "res").string(),
                                "--update-endpoint", server.base() + "/latest.json", "--update-pubkey", key.public_base64,
                                "--update-install-path", (dir / "install/pelmo").string()},
                               ca.ca_cert);
        report(c.label, *host, [&] { return host->send(c.cmd); });
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "all";
    // Counted only as the second argument, so the first must be given too, as in "parse before-8".
    const bool before_8 = argc > 2 && std::strcmp(argv[2], "before-8") == 0;
    std::printf("load average %s\n", pelmo::bench::load_average().c_str());
    if (what == "parse" || what == "all") parse_figures(before_8);
    if (what == "host" || what == "all") {
        TempDir tmp;
        fs::create_directories(tmp / "tools");
        fs::create_directories(tmp / "update");
        json_figures(tmp.path());
        update_figures(tmp / "update");
        tools_figures(tmp / "tools");
    }
    // Printed again at the end, so that load which came up during the run shows beside the
    // figures.
    std::printf("load average %s\n", pelmo::bench::load_average().c_str());
    return 0;
}
