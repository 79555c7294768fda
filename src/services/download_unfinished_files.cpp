// The file a post-processor of yt-dlp is writing, removed when the download is stopped midway.
#include "services/download_unfinished_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "app/logging.hpp"
#include "services/download_named_files.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"

namespace pelmo::services::download_manager {

namespace {

constexpr std::string_view kPostPrefix = "PP|";
constexpr std::string_view kFinished = " finished";

// "PP|NAME finished" anywhere in the line: the post-processor's file is complete. Several "PP|"
// texts may be glued together ("PP|MoveFiles startedPP|MoveFiles finished").
bool post_processor_finished(std::string_view line) {
    for (auto at = line.find(kPostPrefix); at != std::string_view::npos; at = line.find(kPostPrefix, at + 1)) {
        const std::string_view rest = line.substr(at + kPostPrefix.size());
        const auto blank = rest.find(' ');
        if (blank != std::string_view::npos && rest.substr(blank).starts_with(kFinished)) return true;
    }
    return false;
}

// yt-dlp's temporary name for rewriting `file`: "NAME.temp.EXT", the extension split as Python's
// os.path.splitext splits it (leading dots of the name are no extension).
std::filesystem::path temporary_name(const std::filesystem::path& file) {
    const std::string name = file.filename().string();
    const auto first = name.find_first_not_of('.');
    const auto dot = name.rfind('.');
    const bool has_extension = first != std::string::npos && dot != std::string::npos && dot > first;
    const std::string stem = has_extension ? name.substr(0, dot) : name;
    const std::string extension = has_extension ? name.substr(dot) : std::string();
    return file.parent_path() / (stem + ".temp" + extension);
}

timespec file_system_now() {
    // File times come from the coarse clock: a file changed after this call never reads older.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

bool not_before(const timespec& time, const timespec& since) {
    return time.tv_sec > since.tv_sec || (time.tv_sec == since.tv_sec && time.tv_nsec >= since.tv_nsec);
}

// A regular file (a link is left alone) whose status changed since `since`: written in this run.
bool changed_since(const std::filesystem::path& file, const timespec& since) {
    struct stat st {};
    return ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && not_before(st.st_ctim, since);
}

}  // namespace

UnfinishedFiles::UnfinishedFiles() : since_(file_system_now()) {}

void UnfinishedFiles::observe(std::string_view line) {
    line = text::trim(line);
    const auto named = named_file(line);
    const bool finished = !named && post_processor_finished(line);
    if (!named && !finished) return;
    std::lock_guard lock(mutex_);
    if (finished) {
        writing_.reset();
        return;
    }
    const std::filesystem::path file = printed_path(named->text);
    switch (named->kind) {
    case Naming::destination:
    case Naming::already_downloaded:
        input_ = file;
        writing_.reset();
        break;
    case Naming::merger:
        writing_ = temporary_name(file);
        input_ = file;
        break;
    case Naming::extract_audio:
        // Into a new name directly; over its own input through a temporary file.
        writing_ = input_ == file ? temporary_name(file) : file;
        input_ = file;
        break;
    case Naming::fixup:
        writing_ = temporary_name(file);
        break;
    }
}

void UnfinishedFiles::output_ended() {
    {
        std::lock_guard lock(mutex_);
        output_ended_ = true;
    }
    output_end_.notify_all();
}

bool UnfinishedFiles::wait_output(Deadline deadline) {
    std::unique_lock lock(mutex_);
    return output_end_.wait_until(lock, deadline, [&] { return output_ended_; });
}

void UnfinishedFiles::remove(Deadline deadline) {
    (void)wait_output(deadline);
    std::lock_guard lock(mutex_);
    if (!writing_) return;
    if (changed_since(*writing_, since_) && ::unlink(writing_->c_str()) == 0)
        log::info("Removed the unfinished file: " + paths::to_text(*writing_));
    writing_.reset();
}

namespace {

// The running downloads. Never destroyed: it is used on the way out of the process.
class Running {
public:
    std::atomic<bool> quitting{false};

    void add(std::shared_ptr<UnfinishedFiles> files) {
        std::lock_guard lock(mutex_);
        files_.push_back(std::move(files));
    }
    void erase(const UnfinishedFiles* files) {
        std::lock_guard lock(mutex_);
        std::erase_if(files_, [&](const auto& held) { return held.get() == files; });
    }
    std::vector<std::shared_ptr<UnfinishedFiles>> all() {
        std::lock_guard lock(mutex_);
        return files_;
    }

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<UnfinishedFiles>> files_;
};

Running& running() {
    static auto* downloads = new Running;
    return *downloads;
}

}  // namespace

UnfinishedFilesEntry::UnfinishedFilesEntry(std::shared_ptr<UnfinishedFiles> files) : files_(std::move(files)) {
    running().add(files_);
}

UnfinishedFilesEntry::~UnfinishedFilesEntry() { running().erase(files_.get()); }

std::vector<std::shared_ptr<UnfinishedFiles>> quit_running_downloads() {
    running().quitting = true;
    return running().all();
}

bool quitting() { return running().quitting; }

}  // namespace pelmo::services::download_manager
