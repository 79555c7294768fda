#include "services/download_private_folder.hpp"

#include <fcntl.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>

#include "app/logging.hpp"
#include "services/download_manager.hpp"
#include "services/download_record.hpp"
#include "services/download_working_folder.hpp"
#include "utils/files.hpp"
#include "utils/paths.hpp"
#include "utils/tree_removal.hpp"

namespace pelmo::services::download_manager {

namespace {

constexpr std::string_view kPrefix = ".qorva-pelmo-unfinished-";
constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kRandomLength = 12;
// Names tried before giving up; a clash is already unlikely once.
constexpr int kAttempts = 16;
// Free names tried for a finished file whose name is taken in home.
constexpr int kFreeNames = 10000;
constexpr std::size_t kNameMax = 255;

// Two downloads of this process never sweep and create in the same folder at once.
std::mutex& sweep_mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

std::string new_name() {
    std::string name(kPrefix);
    for (std::size_t i = 0; i < kRandomLength; ++i)
        name += kAlphabet[static_cast<std::size_t>(g_random_int_range(0, static_cast<gint32>(kAlphabet.size())))];
    return name;
}

// Whether `name` in `dir_fd` is still the folder open as `fd` (not renamed away and replaced).
bool still_named(int dir_fd, const std::string& name, int fd) {
    struct stat by_name {}, held {};
    return ::fstatat(dir_fd, name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &held) == 0 &&
           by_name.st_dev == held.st_dev && by_name.st_ino == held.st_ino;
}

// Removes the empty folder `name` of `dir_fd` when that name still leads to the folder open as `fd`.
int unlink_if_named(int dir_fd, const std::string& name, int fd) {
    if (still_named(dir_fd, name, fd) && ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
    return 0;
}

// The folder and everything in it, through the descriptor `fd` that names it in `dir_fd`. What
// cannot be removed stays, with the folder that holds it; everything else goes.
Result<std::size_t> remove_folder(int dir_fd, const std::string& name, int fd) {
    auto removed = files::remove_contents(fd);
    if (!removed) return make_error(removed.error());
    if (const int err = unlink_if_named(dir_fd, name, fd); err != 0) return make_error(files::os_error(err));
    return removed->files;
}

// The path by which the system names the open folder `fd` now (renamed or not); nothing when it
// cannot tell (no /proc, the folder removed, a path too long).
std::optional<std::filesystem::path> current_path(int fd) {
    std::array<char, PATH_MAX + 1> buffer{};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    struct stat st {};
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size() || buffer[0] != '/' || ::fstat(fd, &st) != 0 || st.st_nlink == 0)
        return std::nullopt;
    return std::filesystem::path(std::string(buffer.data(), static_cast<std::size_t>(n)));
}

std::filesystem::path real_path_of(int fd, const std::filesystem::path& fallback) {
    if (auto now = current_path(fd)) return *now;
    if (char* real = ::realpath(fallback.c_str(), nullptr)) {
        std::filesystem::path found(real);
        ::free(real);
        return found;
    }
    return fallback;
}

// The length of the longest start of `text` of at most `limit` bytes that ends between two
// UTF-8 characters.
std::size_t utf8_cut(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

// The n-th name tried for `name`: itself, then "clip (1).mp3", "clip (2).mp3", … with the stem cut
// where the number would make the name longer than a folder allows.
std::string numbered(const std::filesystem::path& name, int n) {
    if (n == 0) return name.string();
    const std::string stem = name.stem().string();
    const std::string tail = " (" + std::to_string(n) + ")" + name.extension().string();
    const std::size_t room = tail.size() < kNameMax ? kNameMax - tail.size() : 0;
    return stem.substr(0, utf8_cut(stem, room)) + tail;
}

// Moves `name` of `from` to `to_name` of `to`, never over an entry that is there: a rename that
// does not replace, or where the file system has none, a second link and then the removal of the
// first. The error number of the failure; EEXIST when the name is taken.
int move_without_replacing(int from, const std::string& name, int to, const std::string& to_name) {
    if (::renameat2(from, name.c_str(), to, to_name.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (::linkat(from, name.c_str(), to, to_name.c_str(), 0) != 0) return errno;
    (void)::unlinkat(from, name.c_str(), 0);
    return 0;
}

std::mutex& hook_mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

MoveHook& move_hook() {
    static auto* hook = new MoveHook;
    return *hook;
}

int run_move_hook(const std::filesystem::path& to_folder) {
    MoveHook hook;
    {
        std::lock_guard lock(hook_mutex());
        hook = move_hook();
    }
    return hook ? hook(to_folder) : 0;
}

// Moves `name` of `from` into the open folder `to` (called `to_path`) under the first free name:
// its path, with the folder as the system names it at that moment.
Result<std::filesystem::path> move_into(int from, const std::filesystem::path& name, int to,
                                        const std::filesystem::path& to_path) {
    if (const int err = run_move_hook(to_path); err != 0) return make_error(files::os_error(err));
    for (int n = 0; n <= kFreeNames; ++n) {
        const std::string free_name = numbered(name, n);
        const int err = move_without_replacing(from, name.string(), to, free_name);
        if (err == 0) return current_path(to).value_or(to_path) / free_name;
        if (err != EEXIST) return make_error(files::os_error(err));
    }
    return make_error(files::os_error(EEXIST));
}

// Why the open folder `fd` cannot take a finished file: it lies in a folder of the private form
// (below home, or anywhere when a link led out of it), which is swept as a leftover, or the system
// cannot name it (no /proc, a path too long), so it may be one. Nothing when it can.
std::optional<std::string> why_no_place(int home_fd, int fd) {
    const auto now = current_path(fd);
    if (!now) return "the system cannot name the folder it leads to, which may hold unfinished downloads";
    const auto home = current_path(home_fd);
    const std::filesystem::path parts = home && paths::is_within(*home, *now) ? now->lexically_relative(*home) : *now;
    for (const auto& part : parts)
        if (is_private_folder_name(part.native())) return "it leads into a folder of unfinished downloads";
    return std::nullopt;
}

// Opens the folder `place` of home, making the folders that are missing and following the user's
// links, one step at a time: a step that leads into a folder of the private form ends the way
// before anything is made in it.
Result<int> open_place(int home_fd, const std::filesystem::path& place) {
    Fd fd(::fcntl(home_fd, F_DUPFD_CLOEXEC, 0));
    if (fd.get() < 0) return make_error(files::os_error(errno));
    for (const auto& part : place) {
        auto next = open_folders(fd.get(), part, Missing::make, Links::follow);
        if (!next) return make_error(next.error());
        fd.reset(*next);
        if (auto why = why_no_place(home_fd, fd.get())) return make_error(std::move(*why));
    }
    return fd.release();
}

// The first folder on the way to `home` that is a link leading nowhere (a drive not mounted).
std::optional<std::filesystem::path> dangling_link_in(const std::filesystem::path& home) {
    std::filesystem::path prefix;
    for (const auto& part : home) {
        prefix /= part;
        struct stat st {};
        if (::lstat(prefix.c_str(), &st) != 0) return std::nullopt;
        if (S_ISLNK(st.st_mode) && ::stat(prefix.c_str(), &st) != 0 && errno == ENOENT) return prefix;
    }
    return std::nullopt;
}

}  // namespace

Result<int> open_folders(int dir_fd, const std::filesystem::path& relative, Missing missing, Links links) {
    int fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return make_error(files::os_error(errno));
    const int no_follow = links == Links::refuse ? O_NOFOLLOW : 0;
    for (const auto& part : relative) {
        // The process's file-creation mask applies, as to every folder we make.
        if (missing == Missing::make && ::mkdirat(fd, part.c_str(), 0777) != 0 && errno != EEXIST) {
            const int err = errno;
            ::close(fd);
            return make_error(files::os_error(err));
        }
        const int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | no_follow | O_CLOEXEC);
        const int err = errno;
        ::close(fd);
        if (next < 0) return make_error(files::os_error(err));
        fd = next;
    }
    return fd;
}

std::optional<std::string> read_regular(int dir_fd, const std::string& name, std::size_t limit) {
    Fd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string content;
    std::array<char, 8192> chunk{};
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return content;
        content.append(chunk.data(), static_cast<std::size_t>(n));
        if (content.size() > limit) return std::nullopt;
    }
}

void set_move_hook(MoveHook hook) {
    std::lock_guard lock(hook_mutex());
    move_hook() = std::move(hook);
}

std::string outside_private_form(std::string_view name) {
    if (is_private_folder_name(name)) return "_" + std::string(name.substr(1));
    return std::string(name);
}

bool is_private_folder_name(std::string_view name) {
    if (name.size() != kPrefix.size() + kRandomLength || !name.starts_with(kPrefix)) return false;
    return name.substr(kPrefix.size()).find_first_not_of(kAlphabet) == std::string_view::npos;
}

namespace {

// The path by which yt-dlp named the leftover `name` (open as `fd`) in its record: the recorded
// path up to that name, as the home folder may have been renamed since. Nothing else is taken
// from it: the file is still looked for inside the leftover only.
std::optional<std::filesystem::path> recorded_folder_path(int fd, const std::string& name) {
    const auto record = read_regular(fd, std::string(kRecordName), kRecordLimit);
    const auto recorded = record ? last_recorded_path(*record) : std::nullopt;
    if (!recorded) return std::nullopt;
    std::filesystem::path prefix;
    std::optional<std::filesystem::path> found;
    for (const auto& part : std::filesystem::path(*recorded)) {
        prefix /= part;
        if (part == name) found = prefix;
    }
    return found;
}

}  // namespace

void remove_leftovers(int home_fd, const std::filesystem::path& home) {
    auto names = files::entry_names(home_fd);
    if (!names) return;
    std::optional<std::filesystem::path> real_home;
    for (const auto& name : *names) {
        if (!is_private_folder_name(name)) continue;
        // A link of that name is not ours to follow; a held folder belongs to a running download.
        Fd fd(::openat(home_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0 || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        const std::string where = paths::to_text(home / name);
        // Read as its run reads it: the same file, the same place, the same move.
        Fd home_copy(::fcntl(home_fd, F_DUPFD_CLOEXEC, 0)), fd_copy(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
        if (home_copy.get() < 0 || fd_copy.get() < 0) {
            log::warn("Cannot look into the unfinished files of an earlier run in " + where + ": " + files::os_error(errno));
            continue;
        }
        if (!real_home) real_home = real_path_of(home_fd, home);
        PrivateFolder leftover(home, *real_home, home_copy.release(), name, fd_copy.release());
        auto finished = recorded_finished_file(leftover.fd(), leftover.real_path());
        if (!finished)
            if (const auto then = recorded_folder_path(leftover.fd(), name))
                finished = recorded_finished_file(leftover.fd(), *then);
        if (finished) {
            const auto moved = leftover.move_out(*finished);
            const std::filesystem::path place = home / finished->place;
            if (!moved) {
                log::warn("A finished download of an earlier run stays in " + where + ": it cannot go to " +
                          paths::quoted(place) + ": " + moved.error());
                continue;
            }
            log::warn("A finished download of an earlier run is kept as " + paths::quoted(moved->path) +
                      (moved->reason.empty() ? "" : ": it cannot go to " + paths::quoted(place) + ": " + moved->reason));
        }
        const auto removed = remove_folder(home_fd, name, fd.get());
        if (removed) log::info("Removed the unfinished files of an earlier run: " + where);
        else log::warn("Cannot remove the unfinished files of an earlier run in " + where + ": " + removed.error());
    }
}

Result<std::shared_ptr<PrivateFolder>> PrivateFolder::create(const std::filesystem::path& home) {
    // Nothing is made through it: the folders would appear where the drive is mounted later.
    if (const auto link = dangling_link_in(home))
        return make_error(paths::quoted(*link) + " is a link to a folder that does not exist");
    if (auto made = files::create_dirs(home); !made) return make_error(made.error());
    Fd home_fd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (home_fd.get() < 0) return make_error(files::os_error(errno));

    std::lock_guard lock(sweep_mutex());
    remove_leftovers(home_fd.get(), home);
    int err = EEXIST;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const std::string name = new_name();
        if (::mkdirat(home_fd.get(), name.c_str(), 0700) != 0) {
            err = errno;
            if (err == EEXIST) continue;
            break;
        }
        Fd fd(::openat(home_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // Another instance's sweep may take a folder between its creation and its lock: then the
        // name no longer leads to the folder locked here, and another name is tried.
        if (fd.get() < 0 || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !still_named(home_fd.get(), name, fd.get())) {
            err = errno;
            continue;
        }
        const auto real_home = real_path_of(home_fd.get(), home);
        return std::shared_ptr<PrivateFolder>(
            new PrivateFolder(home, real_home, home_fd.release(), name, fd.release()));
    }
    return make_error(files::os_error(err));
}

PrivateFolder::PrivateFolder(std::filesystem::path home, std::filesystem::path real_home, int home_fd,
                             std::string name, int fd)
    : home_(std::move(home)), real_home_(std::move(real_home)), home_fd_(home_fd), name_(std::move(name)), fd_(fd) {}

std::filesystem::path PrivateFolder::real_path() const { return current_path(fd_).value_or(real_home_ / name_); }

PrivateFolder::~PrivateFolder() {
    ::close(fd_);
    ::close(home_fd_);
}

std::optional<std::string> PrivateFolder::read(const std::string& name, std::size_t limit) const {
    return read_regular(fd_, name, limit);
}

Result<Moved> PrivateFolder::move_out(const FinishedFile& finished) {
    {
        std::unique_lock lock(mutex_);
        move_ended_.wait(lock, [&] { return !moving_; });
        if (settled_) return make_error(files::os_error(ENOENT));
        // Seen by the end of the application, which then leaves this folder alone and never waits.
        moving_ = true;
    }
    auto moved = move_now(finished);
    {
        std::lock_guard lock(mutex_);
        moving_ = false;
    }
    move_ended_.notify_all();
    return moved;
}

Result<Moved> PrivateFolder::move_now(const FinishedFile& finished) {
    const std::filesystem::path& relative = finished.file;
    const std::filesystem::path name = relative.filename();
    // The file was found a moment ago: a folder that cannot be opened now (out of descriptors, an
    // I/O error) may still hold it, so it is kept like any move that failed.
    auto from = open_folders(fd_, relative.parent_path(), Missing::fail, Links::refuse);
    if (!from) return make_error(from.error() + "; " + keep(relative));
    Fd from_fd(*from);
    struct stat st {};
    if (::fstatat(from_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        return make_error(files::os_error(err) + "; " + keep(relative));
    }
    if (!S_ISREG(st.st_mode)) return make_error(files::os_error(EINVAL));

    std::filesystem::path place;
    std::string why = finished.unplaced;
    if (why.empty())
        for (const auto& part : finished.place.parent_path()) place /= outside_private_form(part.native());
    if (auto to = open_place(home_fd_, place); !to) {
        why = to.error();
    } else {
        Fd to_fd(*to);
        auto moved = move_into(from_fd.get(), name, to_fd.get(), home_ / place);
        if (moved) return Moved{*moved, why};
        why = why.empty() ? moved.error() : why + "; " + moved.error();
    }
    // Its place is home itself, or it cannot be reached: the file goes to home itself.
    if (!place.empty()) {
        auto moved = move_into(from_fd.get(), name, home_fd_, home_);
        if (moved) return Moved{*moved, why};
        why += "; nor into " + paths::quoted(home_) + ": " + moved.error();
    }
    return make_error(why + "; " + keep(relative));
}

bool PrivateFolder::set_aside() {
    const std::string aside = outside_private_form(name_);
    return still_named(home_fd_, name_, fd_) &&
           ::renameat2(home_fd_, name_.c_str(), home_fd_, aside.c_str(), RENAME_NOREPLACE) == 0;
}

std::string PrivateFolder::keep(const std::filesystem::path& relative) {
    {
        std::lock_guard lock(mutex_);
        settled_ = true;
    }
    if (!set_aside())
        // Held (the lock stays with a copy never closed) while the application runs.
        (void)::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    const std::filesystem::path folder = current_path(fd_).value_or(home_ / name_);
    if (relative.empty()) return "the finished file is kept in " + paths::quoted(folder);
    return "the finished file is kept as " + paths::quoted(folder / relative);
}

Result<std::size_t> PrivateFolder::remove(std::string_view ignored, const Report& report) {
    std::unique_lock lock(mutex_);
    move_ended_.wait(lock, [&] { return !moving_; });
    return remove_locked(ignored, report);
}

std::optional<Result<std::size_t>> PrivateFolder::remove_unless_moving(std::string_view ignored, const Report& report) {
    // Waits for a removal under way, never for a move.
    std::lock_guard lock(mutex_);
    if (moving_) {
        // The process may end before the move does: the finished file must not look like a leftover.
        (void)set_aside();
        return std::nullopt;
    }
    return remove_locked(ignored, report);
}

Result<std::size_t> PrivateFolder::remove_locked(std::string_view ignored, const Report& report) {
    if (settled_) return std::size_t{0};
    settled_ = true;
    struct stat st {};
    const bool had_ignored =
        !ignored.empty() && ::fstatat(fd_, std::string(ignored).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    auto removed = remove_folder(home_fd_, name_, fd_);
    // Set aside by the end of the application during a move that then went through.
    if (const int err = unlink_if_named(home_fd_, outside_private_form(name_), fd_); removed && err != 0)
        removed = make_error(files::os_error(err));
    if (removed && had_ignored && *removed > 0) *removed -= 1;
    if (report) report(removed);
    return removed;
}

}  // namespace pelmo::services::download_manager
