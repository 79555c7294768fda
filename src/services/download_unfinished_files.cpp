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

UnfinishedFiles::UnfinishedFiles(DownloadFolder folder, std::optional<std::string> audio_extension)
    : folder_(std::move(folder)), audio_extension_(std::move(audio_extension)), since_(file_system_now()) {}

void UnfinishedFiles::observe(std::string_view line) {
    line = text::trim(line);
    const auto named = named_file(line);
    if (!named) {
        // "PP|NAME finished": the post-processor's file is complete.
        if (glued_post_texts(line).finished) {
            std::lock_guard lock(mutex_);
            writing_.reset();
        }
        return;
    }
    const auto file = folder_.resolve(named->text);
    if (!file) return;
    if (named->kind == Naming::extract_audio && (!audio_extension_ || file->extension() != *audio_extension_)) return;
    // Derived names stay beside the claimed file; they are claimed the same way all the same.
    const auto claimed = [&](const std::filesystem::path& path) { return folder_.resolve(path.native()); };
    std::lock_guard lock(mutex_);
    switch (named->kind) {
    case Naming::destination:
    case Naming::already_downloaded:
        input_ = *file;
        writing_.reset();
        break;
    case Naming::merger:
        writing_ = claimed(temporary_name(*file));
        input_ = *file;
        break;
    case Naming::extract_audio:
        // Into a new name directly; over its own input through a temporary file.
        writing_ = input_ == *file ? claimed(temporary_name(*file)) : *file;
        input_ = *file;
        break;
    case Naming::fixup:
        writing_ = claimed(temporary_name(*file));
        break;
    }
}

std::optional<std::filesystem::path> UnfinishedFiles::writing() {
    std::lock_guard lock(mutex_);
    return writing_;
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
