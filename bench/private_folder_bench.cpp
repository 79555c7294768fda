// How long the removal of a download's private folder takes, as a stop or the end of the
// application does it, with a part of the given size inside (written as yt-dlp writes it).
// Usage: pelmo_private_folder_bench [MiB] [RUNS] [FOLDER]; the folder defaults to TMPDIR, else /tmp.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "services/download_private_folder.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

bool write_part(const fs::path& file, std::size_t mib, bool synced) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::vector<char> chunk(1 << 20, 'x');
    for (std::size_t i = 0; i < mib; ++i)
        if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) return ::close(fd), false;
    if (synced) ::fsync(fd);
    return ::close(fd) == 0;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    const char* tmp = std::getenv("TMPDIR");
    const fs::path base = fs::path(argc > 3 ? argv[3] : (tmp ? tmp : "/tmp")) / "pelmo-private-folder-bench";
    fs::create_directories(base);
    for (const bool synced : {false, true}) {
        std::vector<double> ms;
        for (int run = 0; run < runs; ++run) {
            auto folder = pelmo::services::download_manager::PrivateFolder::create(base);
            if (!folder) return std::fprintf(stderr, "cannot create: %s\n", folder.error().c_str()), 1;
            const fs::path path = base / (*folder)->name();
            if (!write_part(path / "long.f1.m4a.part", mib, synced)) return std::fprintf(stderr, "cannot write\n"), 1;
            const auto start = Clock::now();
            const auto removed = (*folder)->remove();
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            if (!removed || fs::exists(path)) return std::fprintf(stderr, "not removed\n"), 1;
        }
        std::printf("removal of a private folder with a %zu MiB part (%s): median %.1f ms, max %.1f ms (%d runs)\n", mib,
                    synced ? "written to disk" : "still in the page cache", median(ms), *std::max_element(ms.begin(), ms.end()),
                    runs);
    }
    fs::remove_all(base);
    return 0;
}
