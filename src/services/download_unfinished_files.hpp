#pragma once
// What yt-dlp's post-processors are writing in one download, as its output names them: the
// extracted audio, the merger's and the fix-ups' temporary files. When a cancel or the end of the
// application kills yt-dlp's group midway such a file is worthless, and it would pass for a finished
// download next time ("has already been downloaded"), so it is removed. The downloaded parts and a
// complete intermediate file stay: the next attempt reuses them. yt-dlp's lines are untrusted: only a
// file that the download's folder claims, of the name its post-processor writes for this item, is
// ever removed.
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "services/download_folder.hpp"

namespace pelmo::services::download_manager {

class UnfinishedFiles {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    // Made before yt-dlp starts: a file last changed before this moment is never removed. An audio
    // extraction counts only into the item's own `audio_extension` (".mp3"; none: no extraction).
    UnfinishedFiles(DownloadFolder folder, std::optional<std::string> audio_extension);

    // One line of yt-dlp's output, from either stream.
    void observe(std::string_view line);
    // yt-dlp's standard output has been read to its end.
    void output_ended();
    // Waits until then, or until `deadline`: whether it has ended.
    bool wait_output(Deadline deadline);
    // Once yt-dlp's group is gone: waits for its last lines (until `deadline` at most), then removes
    // the file a post-processor was writing when this run changed it.
    void remove(Deadline deadline);
    // What a post-processor writes now, as far as the lines read so far tell.
    std::optional<std::filesystem::path> writing();

private:
    const DownloadFolder folder_;
    const std::optional<std::string> audio_extension_;
    std::mutex mutex_;
    std::condition_variable output_end_;
    bool output_ended_ = false;
    timespec since_{};
    std::optional<std::filesystem::path> input_;    // the file the next post-processor reads
    std::optional<std::filesystem::path> writing_;  // what the running post-processor writes
};

// Keeps a running download's files where the end of the application finds them, while it lives.
class UnfinishedFilesEntry {
public:
    explicit UnfinishedFilesEntry(std::shared_ptr<UnfinishedFiles> files);
    ~UnfinishedFilesEntry();
    UnfinishedFilesEntry(const UnfinishedFilesEntry&) = delete;
    UnfinishedFilesEntry& operator=(const UnfinishedFilesEntry&) = delete;

private:
    std::shared_ptr<UnfinishedFiles> files_;
};

// For the end of the process, before yt-dlp's groups are killed: the running downloads' files (a
// killed download returns at once and drops its entry). From then on a download whose yt-dlp
// dies was stopped by the quit, not failed.
std::vector<std::shared_ptr<UnfinishedFiles>> quit_running_downloads();
// Whether quit_running_downloads has been called.
bool quitting();

}  // namespace pelmo::services::download_manager
