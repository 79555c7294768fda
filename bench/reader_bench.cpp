// Reading yt-dlp's output when it does not come in lines: the time and the peak memory of a
// download whose one line has no line feed, beside the writer alone, and the cancel latency while
// ffmpeg-style "\r" progress arrives every 50 ms. Fake yt-dlp scripts; no network, no real tools.
// Usage: pelmo_reader_bench [RUNS] [MiB ...]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/logging.hpp"
#include "bench_support.hpp"
#include "services/download_manager.hpp"
#include "utils/process.hpp"

namespace {

using namespace pelmo;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// Peak resident memory of this process since the last reset, in MiB.
double peak_rss_mib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6) / 1024.0;
    return -1;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

class CountingApp final : public app::AppHandle {
public:
    Result<fs::path> data_dir() const override { return fs::path("/"); }
    Result<fs::path> resources_dir() const override { return fs::path("/"); }
    void emit(std::string_view, std::string payload) override {
        if (payload.find("started") != std::string::npos) started = true;
    }
    std::string package_version() const override { return "0"; }
    const app::ServiceEndpoints& endpoints() const override { return endpoints_; }
    std::atomic<bool> started{false};

private:
    app::ServiceEndpoints endpoints_;
};

struct Folder {
    Folder() {
        std::string pattern = (fs::temp_directory_path() / "pelmo-bench-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~Folder() { fs::remove_all(path); }
    fs::path path;
};

void write_script(const fs::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
}

services::download_manager::DownloadRequest request_for(const Folder& folder) {
    return {"t", "https://x/watch?v=a", "mp4", "best", folder.path.string(), "%(title)s.%(ext)s", folder.path.string()};
}

std::string endless_line(long mib) {
    return "head -c " + std::to_string(mib * 1024 * 1024) + " /dev/zero | tr '\\0' x";
}

// A download whose whole output is one line of `mib` MiB without a line feed on `stream`.
void bench_drain(long mib, const std::string& stream) {
    Folder folder;
    const std::string to = stream == "stderr" ? " >&2" : "";
    write_script(folder.path / "yt-dlp", endless_line(mib) + to + "\n: > '" + (folder.path / "clip [a].mp4").string() + "'");
    write_script(folder.path / "writer", endless_line(mib) + " > /dev/null");

    auto start = Clock::now();
    (void)process::run_capture({(folder.path / "writer").string()});
    const double writer_ms = ms_since(start);

    auto& app = *new CountingApp;  // the detached reader of standard output may outlive the run
    std::atomic<bool> cancel{false};
    reset_peak_rss();
    const double before = peak_rss_mib();
    start = Clock::now();
    auto outcome = services::download_manager::download_item(app, request_for(folder), cancel);
    const double ms = ms_since(start);
    std::printf("drain a %ld MiB line on %s: %.0f ms (%.0f MiB/s), the writer alone %.0f ms; peak RSS %.1f MiB "
                "(%.1f MiB before)%s\n",
                mib, stream.c_str(), ms, mib / (ms / 1000), writer_ms, peak_rss_mib(), before,
                outcome ? "" : (" ERROR " + outcome.error()).c_str());
}

// From setting the cancel flag to download_item's return (the group killed and reaped), while the
// fake prints ffmpeg's "\r" progress every 50 ms on `stream`. The fake ends by itself after
// `life_s` seconds, which bounds the wait when the cancel is not seen.
void bench_cancel(int runs, const std::string& stream, int life_s) {
    std::vector<double> latencies;
    for (int i = 0; i < runs; ++i) {
        Folder folder;
        const std::string to = stream == "stderr" ? " >&2" : "";
        write_script(folder.path / "yt-dlp",
                     "echo started" + to + "\ni=0; while [ $i -lt " + std::to_string(life_s * 20) +
                         " ]; do printf 'frame=%5d fps= 25 q=-1.0 size=%8dkB time=00:00:01.00 speed=1.00x    \\r' $i $i" + to +
                         "; sleep 0.05; i=$((i+1)); done");
        auto& app = *new CountingApp;  // the detached reader of standard output may outlive the run
        std::atomic<bool> cancel{false};
        auto running = std::async(std::launch::async, [&] {
            return services::download_manager::download_item(app, request_for(folder), cancel);
        });
        while (!app.started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Let "\r" progress flow for a while first.
        std::this_thread::sleep_for(std::chrono::milliseconds(300 + 37 * i));
        const auto start = Clock::now();
        cancel = true;
        (void)running.get();
        latencies.push_back(ms_since(start));
    }
    std::sort(latencies.begin(), latencies.end());
    std::printf("cancel with \"\\r\" progress every 50 ms on %s, %d runs: median %.1f ms, max %.1f ms "
                "(the fake ends by itself after %d s)\n",
                stream.c_str(), runs, latencies[latencies.size() / 2], latencies.back(), life_s);
}

}  // namespace

int main(int argc, char** argv) {
    pelmo::log::silence();
    const int runs = argc > 1 ? std::atoi(argv[1]) : 7;
    std::vector<long> sizes;
    for (int i = 2; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
    if (sizes.empty()) sizes = {200, 2000};
    std::printf("load average %s\n", pelmo::bench::load_average().c_str());
    for (const char* stream : {"stderr", "stdout"}) bench_cancel(runs, stream, 20);
    for (long mib : sizes)
        for (const char* stream : {"stderr", "stdout"}) bench_drain(mib, stream);
    return 0;
}
