#pragma once
// The folder of one download. yt-dlp runs in it and sees nothing else: every part, fragment, merge
// and conversion of the run, and its finished file, stay inside, so it never finds, converts,
// deletes or replaces a file of the user's. The application moves the finished file out itself,
// never over another file, and never throws it away. The folder is made inside home (the final
// move is a rename on the same file system) with a name of our own form, mode 0700, and held by a
// lock while the run lives (yt-dlp keeps the lock open too); after the run it is removed through
// descriptors from the one created here, so nothing outside it is ever touched. Leftovers of a
// killed run, of that name form only and held by no running download, go at the next start in the
// same home folder.
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "utils/result.hpp"

namespace pelmo::services::download_manager {

// ".qorva-pelmo-unfinished-" followed by twelve lower-case letters and digits: a fixed word of ours,
// and nothing that yt-dlp would expand in a path ("~", "$", "%").
bool is_private_folder_name(std::string_view name);

// A folder name that a site or a template chose, as it is saved in home: one of the private form
// gets "_" for its leading dot, so that no sweep of leftovers ever takes what is put there.
std::string outside_private_form(std::string_view name);

// A finished file in a private folder, and where it belongs in home.
struct FinishedFile {
    std::filesystem::path file;   // relative to the private folder
    std::filesystem::path place;  // relative to home, its name included
    std::string unplaced;         // when not empty, why it has no place: it goes to home itself
};

// How a finished file left the private folder.
struct Moved {
    std::filesystem::path path;  // where it is, as the system names its folder now
    std::string reason;          // empty when it went to its place; else why it is in home itself
};

// For tests: called before a finished file is renamed into `to_folder`, as a slow or refusing file
// system would act; an answer other than 0 is taken as the rename's error number.
using MoveHook = std::function<int(const std::filesystem::path& to_folder)>;
void set_move_hook(MoveHook hook);

// An open descriptor, closed with its owner.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// A regular file `name` of the open folder `dir_fd` (never through a link), when it holds at most
// `limit` bytes.
std::optional<std::string> read_regular(int dir_fd, const std::string& name, std::size_t limit);

enum class Missing { fail, make };
enum class Links { refuse, follow };

// Opens the folders of `relative` one by one from `dir_fd`; with Missing::make those that are not
// there are made first (never through a link: a link of that name is left as it is), with
// Links::follow a link to a folder is followed as the system follows it. The last one, open.
Result<int> open_folders(int dir_fd, const std::filesystem::path& relative, Missing missing, Links links);

class PrivateFolder {
public:
    // Opens `home` (made with its missing parents when it does not exist, as yt-dlp would), removes
    // the unheld leftovers there, then makes and locks a new private folder.
    static Result<std::shared_ptr<PrivateFolder>> create(const std::filesystem::path& home);

    ~PrivateFolder();
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    const std::filesystem::path& home() const { return home_; }
    // The home folder as the system resolves it (what yt-dlp, working there, calls it).
    const std::filesystem::path& real_home() const { return real_home_; }
    const std::string& name() const { return name_; }
    int home_fd() const { return home_fd_; }
    // The folder itself, open; it holds the lock, so a child that keeps it open holds the folder too.
    int fd() const { return fd_; }
    // The folder as the system resolves it now (what yt-dlp, working in it, calls it).
    std::filesystem::path real_path() const;

    // A regular file of the folder (never through a link), when it holds at most `limit` bytes.
    std::optional<std::string> read(const std::string& name, std::size_t limit) const;

    // Moves the regular file `finished.file` (inside the folder, reached without following a link)
    // into home at `finished.place`, making the folders it needs there. Those folders are
    // reached as the system reaches them (a user's link to a folder is followed), but never one of
    // the private form. A taken name is never replaced: the file takes the first free one of
    // "clip.mp3", "clip (1).mp3", "clip (2).mp3", …. When it cannot go there it goes to home itself
    // the same way, as it does when it has no place. When even that fails, the folder is kept (never
    // removed, renamed out of the private form when it can be) and the error says where the file is.
    Result<Moved> move_out(const FinishedFile& finished);
    // The file at `relative`, whose place is the same path in home.
    Result<Moved> move_out(const std::filesystem::path& relative) { return move_out(FinishedFile{relative, relative, {}}); }

    // Removes the folder with all it holds; once only, whoever calls (the run, or the end of the
    // application), and never during a move (it waits for the move) or after a move that failed.
    // The number of files it held besides `ignored`, or the failure; `report` is told so before
    // anyone else can see the folder gone (the end of the application writes the log's last lines
    // right after).
    using Report = std::function<void(const Result<std::size_t>&)>;
    Result<std::size_t> remove(std::string_view ignored = {}, const Report& report = {});
    // The same, but never waiting for a move: when one is under way, nothing is removed and the
    // folder is renamed out of the private form ("_" for the dot), since the file it holds is
    // finished and the process may end before the move does; a later removal takes it by that name.
    std::optional<Result<std::size_t>> remove_unless_moving(std::string_view ignored, const Report& report);

    // After a move that failed, or a look for the finished file that could not be made: the folder
    // is never removed, for the finished file it holds (at `relative`, empty when not known). Says
    // where that file is.
    std::string keep(const std::filesystem::path& relative);

private:
    friend void remove_leftovers(int home_fd, const std::filesystem::path& home);
    PrivateFolder(std::filesystem::path home, std::filesystem::path real_home, int home_fd, std::string name, int fd);

    const std::filesystem::path home_, real_home_;
    const int home_fd_;
    const std::string name_;
    const int fd_;
    Result<std::size_t> remove_locked(std::string_view ignored, const Report& report);
    Result<Moved> move_now(const FinishedFile& finished);
    // Renames the folder out of the private form, when it still has its name; whether it did.
    bool set_aside();

    std::mutex mutex_;
    std::condition_variable move_ended_;
    // A move runs, without the lock: a removal waits for it, the end of the application does not.
    bool moving_ = false;
    // Removed, or kept for the finished file it holds: never removed from then on.
    bool settled_ = false;
};

// Removes the leftovers of killed runs in the open folder `home_fd`: entries of our name form that
// are real folders (not links) and that no running download holds. A finished file that yt-dlp
// recorded in one is moved out first, as its run would have moved it (its lock held meanwhile, so
// no other instance takes it too); when that fails the leftover stays.
void remove_leftovers(int home_fd, const std::filesystem::path& home);

}  // namespace pelmo::services::download_manager
