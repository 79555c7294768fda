// How long the removal of a download's private folder takes, as the end of the application does
// it, with a part of the given size inside (written as yt-dlp writes it); and how long a cancel
// takes to be answered while yt-dlp has such a part, the removal going on afterwards.
// Usage: pelmo_private_folder_bench [MiB] [RUNS] [FOLDER]; the folder defaults to TMPDIR, else /tmp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/app_handle.hpp"
#include "bench_support.hpp"
#include "services/download_manager.hpp"
#include "services/download_private_folder.hpp"
#include "services/download_running.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Writes the part in whole 1 MiB chunks and counts a short write as failure. O_EXCL makes the call
// fail when the file already exists, so a timed removal never starts from a leftover part.
bool write_part(const fs::path& file, std::size_t mib, bool synced) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::vector<char> chunk(1 << 20, 'x');
    for (std::size_t i = 0; i < mib; ++i)
        if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) return ::close(fd), false;
    // With the flush, the blocks have been sent to the disk before the timing starts; without it,
    // much of the part may still be dirty pages that the removal can simply drop. The two cases
    // are reported apart.
    if (synced) ::fsync(fd);
    return ::close(fd) == 0;
}

// Takes its own copy because sorting reorders the values. The list must not be empty. With an even
// count it gives the upper of the two middle values: for 4 runs, index 2, the third smallest.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void report(const char* what, std::size_t mib, bool synced, const std::vector<double>& ms) {
    std::printf("%s with a %zu MiB part (%s): median %.1f ms, max %.1f ms (%zu runs)\n", what, mib,
                synced ? "written to disk" : "still in the page cache", median(ms), *std::max_element(ms.begin(), ms.end()),
                ms.size());
}

// The least shell that download_item accepts: events are dropped, so the timings contain no work
// for a page, and the endpoints stay empty.
class QuietApp final : public pelmo::app::AppHandle {
public:
    pelmo::Result<fs::path> data_dir() const override { return fs::path("/"); }
    pelmo::Result<fs::path> resources_dir() const override { return fs::path("/"); }
    void emit(std::string_view, std::string) override {}
    std::string package_version() const override { return "0"; }
    const pelmo::app::ServiceEndpoints& endpoints() const override { return endpoints_; }

private:
    pelmo::app::ServiceEndpoints endpoints_;
};

// A yt-dlp that writes a part of `mib` MiB in its folder, says so with a file, then prints
// progress until it is stopped.
void write_fake_ytdlp(const fs::path& tools, std::size_t mib, bool synced) {
    // The script uses relative names, so its files land in whatever working directory the runner
    // gives it. The file "ready" is created only after head, and sync where asked for, have
    // finished, so its presence means the whole part is there. For 1024 MiB, head is asked for
    // 1073741824 bytes.
    fs::create_directories(tools);
    std::ofstream(tools / "yt-dlp") << "#!/bin/sh\nhead -c " << mib * 1048576 << " /dev/zero > long.f1.m4a.part\n"
                                    << (synced ? "sync long.f1.m4a.part\n" : "") << ": > ready\n"
                                    << "while :; do echo 'DLPROG|  10.0%|  1.00MiB/s|00:05'; sleep 0.05; done\n";
    ::chmod((tools / "yt-dlp").c_str(), 0755);
}

// Looks for "ready" inside a private folder directly under `home`. A directory that cannot be
// opened gives an empty iteration and so false, which the caller's polling loop takes as "not
// yet".
bool ready_in(const fs::path& home) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(home, ec))
        if (pelmo::services::download_manager::is_private_folder_name(entry.path().filename().string()) &&
            fs::exists(entry.path() / "ready"))
            return true;
    return false;
}

// From the cancel request until the runner answers, while yt-dlp holds its part.
double cancel_ms(const fs::path& base, std::size_t mib, bool synced) {
    namespace dm = pelmo::services::download_manager;
    const fs::path tools = base / "tools", out = base / "out";
    write_fake_ytdlp(tools, mib, synced);
    fs::create_directories(out);
    QuietApp app;
    std::atomic<bool> cancel{false};
    const dm::DownloadRequest request{"t", "https://x/watch?v=a", "m4a", "best", out.string(), "%(title)s.%(ext)s",
                                      tools.string()};
    // The explicit async policy matters: a deferred call would not start before get(), and the
    // loop below would wait forever for the file.
    auto run = std::async(std::launch::async, [&] { return dm::download_item(app, request, cancel); });
    while (!ready_in(out)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto start = Clock::now();
    cancel = true;
    (void)run.get();
    // Read before the wait for removals, so the figure covers the answer to the cancel and not the
    // deletion that goes on after it.
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // The next run uses the same `out` folder. A private folder still there with its "ready" file
    // would end that run's wait too early, and a deletion still going on would disturb its timing.
    dm::wait_for_removals();
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    const char* tmp = std::getenv("TMPDIR");
    // A subfolder of its own, so that the remove_all at the end leaves the rest of the chosen
    // folder alone.
    const fs::path base = fs::path(argc > 3 ? argv[3] : (tmp ? tmp : "/tmp")) / "pelmo-private-folder-bench";
    fs::create_directories(base);
    std::printf("load: %s\n", pelmo::bench::load_average().c_str());
    for (const bool synced : {false, true}) {
        std::vector<double> ms;
        for (int run = 0; run < runs; ++run) {
            auto folder = pelmo::services::download_manager::PrivateFolder::create(base);
            if (!folder) return std::fprintf(stderr, "cannot create: %s\n", folder.error().c_str()), 1;
            // Kept from before the removal, since the check after it needs the path to prove that
            // the folder is really gone.
            const fs::path path = base / (*folder)->name();
            if (!write_part(path / "long.f1.m4a.part", mib, synced)) return std::fprintf(stderr, "cannot write\n"), 1;
            // Only remove() lies between the two clock readings; writing the part and checking the
            // result stay outside.
            const auto start = Clock::now();
            const auto removed = (*folder)->remove();
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            if (!removed || fs::exists(path)) return std::fprintf(stderr, "not removed\n"), 1;
        }
        report("removal of a private folder", mib, synced, ms);
    }
    for (const bool synced : {false, true}) {
        std::vector<double> ms;
        for (int run = 0; run < runs; ++run) ms.push_back(cancel_ms(base, mib, synced));
        report("cancel answered", mib, synced, ms);
    }
    fs::remove_all(base);
    return 0;
}
