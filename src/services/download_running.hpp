#pragma once
// The downloads that run now, where the end of the application finds them: once yt-dlp's groups
// are killed, the quit waits for them to end (a finished file is moved out, not removed) and
// removes the private folders of those that do not end in time.
#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "services/download_private_folder.hpp"

namespace pelmo::services::download_manager {

// One running download, known to the quit from before its private folder is made until it ends.
class RunningDownload {
public:
    // Nothing once the quit has begun: no download starts and no folder is made from then on.
    static std::unique_ptr<RunningDownload> begin();
    ~RunningDownload();
    RunningDownload(const RunningDownload&) = delete;
    RunningDownload& operator=(const RunningDownload&) = delete;

    // The run's private folder, once made.
    void hold(std::shared_ptr<PrivateFolder> folder);

private:
    RunningDownload() = default;
    std::shared_ptr<PrivateFolder> folder_;
};

// For the end of the process, before yt-dlp's groups are killed: no download starts from then on,
// and a download whose yt-dlp dies was stopped by the quit, not failed.
void begin_quit();
// Whether begin_quit has been called.
bool quitting();

// For the end of the process, once yt-dlp's groups are killed: waits up to `limit` until every
// running download has ended, then removes the private folders of those still running, except one
// whose finished file is being moved right then (that folder is kept, renamed out of the private
// form, and never waited for).
void end_running_downloads(std::chrono::milliseconds limit);

// Removes a run's private folder with what it holds and says so in the log: a line with
// "unfinished" when it held files of the download (a stop, a failure), a warning with the
// system's reason when it cannot be removed.
void discard(PrivateFolder& folder);

// The same on a thread of its own, so that a stop is answered whatever the parts weigh; on this
// thread when no thread can be had.
void discard_in_background(std::shared_ptr<PrivateFolder> folder);

// For the end of the process: waits until every removal begun in the background has ended.
void wait_for_removals();

}  // namespace pelmo::services::download_manager
