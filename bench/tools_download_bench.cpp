// Tool downloads through pelmo-host: the time and the host's peak resident memory of installs whose
// body is refused (no end, a 3 GiB gzip bomb) and of ones that succeed (a large yt-dlp asset, a
// large ffmpeg archive of one stored entry). A fresh host for each; the loopback fixture only.
// Usage: pelmo_tools_download_bench [MiB of the large downloads, default 200]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench_support.hpp"
#include "tools_support.hpp"

namespace {

using namespace tools_test;
using Clock = std::chrono::steady_clock;

struct Case {
    const char* tool;
    const char* label;
    json route;
};

// A yt-dlp that answers its version at once, followed by `mib` MiB of comment lines.
void write_large_asset(const fs::path& path, long mib) {
    std::ofstream out(path, std::ios::binary);
    out << "#!/bin/sh\necho 2025.09.09\nexit 0\n";
    const std::string line = "#" + std::string(1022, 'x') + "\n";
    for (long i = 0; i < mib * 1024; ++i) out << line;
}

// An archive whose one entry, ffmpeg, is `mib` MiB of random bytes, stored as they are.
void write_large_archive(const fs::path& path, long mib) {
    const std::string script =
        "import os, sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:\n"
        "    with z.open('ffmpeg', 'w', force_zip64=True) as f:\n"
        "        for _ in range(int(sys.argv[2])): f.write(os.urandom(1 << 20))\n";
    run_checked({kPython, "-c", script, path.string(), std::to_string(mib)});
}

void run(const Case& c, const fs::path& work, HttpServer& server) {
    fs::create_directories(work / "res");
    fs::create_directories(work / "scratch");
    write_tool(work / "data/tools/yt-dlp", "2025.01.15");
    write_tool(work / "data/tools/ffmpeg", "ffmpeg version 5.1");
    server.set_routes({{"/repos/yt-dlp/yt-dlp/releases/latest",
                        {{"body", release_json("2025.09.09", {{"yt-dlp", "{base}/dl/yt-dlp"}}).dump()}}},
                       {"/dl/yt-dlp", c.route},
                       {"/ffmpeg/getrelease/zip", c.route}});
    HostSession host({"--data-dir", (work / "data").string(), "--resource-dir", (work / "res").string(), "--github-api",
                      server.base(), "--ffmpeg-archive", server.base() + "/ffmpeg/getrelease/zip"},
                     {{"TMPDIR", (work / "scratch").string()}});
    host.call("get_tool_status");
    const long idle = pelmo::testing::peak_resident_kib(host.pid());
    const auto start = Clock::now();
    const json answer = host.call("install_tool", {{"tool", c.tool}});
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long peak = pelmo::testing::peak_resident_kib(host.pid());
    const std::string outcome = answer["ok"] == true ? "installed" : answer.value("error", "");
    std::printf("%-7s %-28s %7.1f s  peak %7.1f MiB (%.1f MiB after start-up)  %s\n", c.tool, c.label, seconds,
                peak / 1024.0, idle / 1024.0, outcome.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : 200;
    TempDir tmp;
    HttpServer server(tmp / "server");
    write_large_asset(tmp / "asset", mib);
    write_large_archive(tmp / "archive.zip", mib);
    std::printf("load average %s\n", pelmo::bench::load_average().c_str());
    const std::string large = std::to_string(mib) + " MiB";
    const Case cases[] = {
        {"yt-dlp", "no end", {{"endless", true}}},
        {"yt-dlp", "gzip bomb of 3 GiB", {{"gzip_zeros", std::uint64_t{3} << 30}}},
        {"yt-dlp", "asset", {{"body_file", (tmp / "asset").string()}}},
        {"ffmpeg", "no end", {{"endless", true}}},
        {"ffmpeg", "gzip bomb of 3 GiB", {{"gzip_zeros", std::uint64_t{3} << 30}}},
        {"ffmpeg", "archive", {{"body_file", (tmp / "archive.zip").string()}}},
    };
    int n = 0;
    for (const auto& c : cases) {
        Case labelled = c;
        const std::string label = std::string(c.label) + (c.route.contains("body_file") ? " of " + large : "");
        labelled.label = label.c_str();
        run(labelled, tmp / ("run-" + std::to_string(n++)), server);
    }
    return 0;
}
