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
    bool quitting() const { return quitting_.load(); }
    void quit() {
        std::lock_guard lock(mutex_);
        quitting_ = true;
    }
    bool add() {
        std::lock_guard lock(mutex_);
        if (quitting_) return false;
        ++count_;
        return true;
    }
    void hold(std::shared_ptr<PrivateFolder> folder) {
        std::lock_guard lock(mutex_);
        folders_.push_back(std::move(folder));
    }
    void erase(const PrivateFolder* folder) {
        std::lock_guard lock(mutex_);
        if (folder) std::erase_if(folders_, [&](const auto& held) { return held.get() == folder; });
        if (--count_ == 0) ended_.notify_all();
    }
    // The folders of the downloads still running after `limit`.
    std::vector<std::shared_ptr<PrivateFolder>> wait(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        ended_.wait_for(lock, limit, [&] { return count_ == 0; });
        return folders_;
    }

private:
    std::atomic<bool> quitting_{false};
    std::mutex mutex_;
    std::condition_variable ended_;
    std::size_t count_ = 0;
    std::vector<std::shared_ptr<PrivateFolder>> folders_;
};

Running& running() {
    static auto* downloads = new Running;
    return *downloads;
}

// What the log says of a removal of `folder`.
PrivateFolder::Report removal_report(const PrivateFolder& folder) {
    return [where = paths::to_text(folder.home() / folder.name())](const Result<std::size_t>& removed) {
        if (!removed) log::warn("Cannot remove the download's unfinished files in " + where + ": " + removed.error());
        else if (*removed > 0)
            log::info("Removed the unfinished files of the download (" + std::to_string(*removed) + " files): " + where);
    };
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

std::unique_ptr<RunningDownload> RunningDownload::begin() {
    if (!running().add()) return nullptr;
    return std::unique_ptr<RunningDownload>(new RunningDownload);
}

void RunningDownload::hold(std::shared_ptr<PrivateFolder> folder) {
    folder_ = folder;
    running().hold(std::move(folder));
}

RunningDownload::~RunningDownload() { running().erase(folder_.get()); }

void begin_quit() { running().quit(); }

bool quitting() { return running().quitting(); }

void end_running_downloads(std::chrono::milliseconds limit) {
    for (const auto& folder : running().wait(limit)) {
        // A worker that saw its yt-dlp die may be removing its folder too: each goes once.
        if (!folder->remove_unless_moving(kRecordName, removal_report(*folder)))
            log::warn("A finished download is still being moved; its folder is kept as " +
                      paths::quoted(folder->real_path()));
    }
}

void discard(PrivateFolder& folder) { (void)folder.remove(kRecordName, removal_report(folder)); }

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
