#pragma once
// The private folders of the downloads that run now, where the end of the application finds them:
// once yt-dlp's groups are killed, the quit removes them itself before the process ends.
#include <memory>
#include <string_view>
#include <vector>

#include "services/download_private_folder.hpp"

namespace pelmo::services::download_manager {

// Keeps a running download's private folder findable while it lives.
class RunningDownload {
public:
    explicit RunningDownload(std::shared_ptr<PrivateFolder> folder);
    ~RunningDownload();
    RunningDownload(const RunningDownload&) = delete;
    RunningDownload& operator=(const RunningDownload&) = delete;

private:
    std::shared_ptr<PrivateFolder> folder_;
};

// For the end of the process, before yt-dlp's groups are killed: the running downloads' folders.
// From then on a download whose yt-dlp dies was stopped by the quit, not failed.
std::vector<std::shared_ptr<PrivateFolder>> quit_running_downloads();
// Whether quit_running_downloads has been called.
bool quitting();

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
