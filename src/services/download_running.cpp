#include "services/download_running.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/logging.hpp"
#include "services/download_manager.hpp"
#include "utils/paths.hpp"

namespace pelmo::services::download_manager {

namespace {

// Never destroyed: it is used on the way out of the process.
class Running {
public:
    std::atomic<bool> quitting{false};

    void add(std::shared_ptr<PrivateFolder> folder) {
        std::lock_guard lock(mutex_);
        folders_.push_back(std::move(folder));
    }
    void erase(const PrivateFolder* folder) {
        std::lock_guard lock(mutex_);
        std::erase_if(folders_, [&](const auto& held) { return held.get() == folder; });
    }
    std::vector<std::shared_ptr<PrivateFolder>> all() {
        std::lock_guard lock(mutex_);
        return folders_;
    }

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<PrivateFolder>> folders_;
};

Running& running() {
    static auto* downloads = new Running;
    return *downloads;
}

// The removals that run in the background. Never destroyed: it is used on the way out of the process.
class Removals {
public:
    void begin() {
        std::lock_guard lock(mutex_);
        ++count_;
    }
    void end() {
        std::lock_guard lock(mutex_);
        if (--count_ == 0) ended_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        ended_.wait(lock, [&] { return count_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    std::size_t count_ = 0;
};

Removals& removals() {
    static auto* all = new Removals;
    return *all;
}

}  // namespace

RunningDownload::RunningDownload(std::shared_ptr<PrivateFolder> folder) : folder_(std::move(folder)) {
    running().add(folder_);
}

RunningDownload::~RunningDownload() { running().erase(folder_.get()); }

std::vector<std::shared_ptr<PrivateFolder>> quit_running_downloads() {
    running().quitting = true;
    return running().all();
}

bool quitting() { return running().quitting; }

void discard(PrivateFolder& folder) {
    const std::string where = paths::to_text(folder.home() / folder.name());
    (void)folder.remove(kRecordName, [&](const Result<std::size_t>& removed) {
        if (!removed) log::warn("Cannot remove the download's unfinished files in " + where + ": " + removed.error());
        else if (*removed > 0)
            log::info("Removed the unfinished files of the download (" + std::to_string(*removed) + " files): " + where);
    });
}

void discard_in_background(std::shared_ptr<PrivateFolder> folder) {
    // Counted before the run lets its folder go, so the end of the application always waits for it.
    removals().begin();
    try {
        std::thread([folder] {
            discard(*folder);
            removals().end();
        }).detach();
    } catch (const std::system_error&) {
        discard(*folder);
        removals().end();
    }
}

void wait_for_removals() { removals().wait(); }

}  // namespace pelmo::services::download_manager
