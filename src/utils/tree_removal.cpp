#include "utils/tree_removal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utils/files.hpp"

namespace pelmo::files {

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

// Read from our own duplicate of the descriptor, so the caller's stays as it was.
Result<std::vector<std::string>> entry_names(int dir_fd) {
    const int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return make_error(os_error(errno));
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(copy));
    if (!dir) {
        const int err = errno;
        ::close(copy);
        return make_error(os_error(err));
    }
    ::rewinddir(dir.get());
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
        errno = 0;
    }
    if (errno != 0) return make_error(os_error(errno));
    return names;
}

namespace {

// Folders deeper than this below the nearest kept one have their descriptor closed while the walk
// is further down, and are opened again by name from that one on the way back: the last kOpenWindow
// levels and every kOpenWindow-th above them stay open, so a tree thousands of folders deep needs
// a few dozen descriptors plus one per kOpenWindow levels, not thousands.
constexpr std::size_t kOpenWindow = 32;

int open_folder_at(int dir_fd, const std::string& name) {
    return ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// One folder on the way down: its name in the folder above, its descriptor (-1 while closed) and
// the entries still to remove.
struct Level {
    Level(std::string name_in, int fd_in, std::vector<std::string> entries_in = {})
        : name(std::move(name_in)), fd(fd_in), entries(std::move(entries_in)) {}

    std::string name;
    int fd = -1;
    std::vector<std::string> entries;
    std::size_t next = 0;
    std::string left_child;  // a folder just emptied, to remove from this one
};

class Walk {
public:
    explicit Walk(int root_fd) { levels_.emplace_back(std::string(), ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0)); }
    ~Walk() {
        for (auto& level : levels_)
            if (level.fd >= 0) ::close(level.fd);
    }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    Result<Removed> run() {
        if (levels_.front().fd < 0) return make_error(os_error(errno));
        auto names = entry_names(levels_.front().fd);
        if (!names) return make_error(names.error());
        levels_.front().entries = std::move(*names);
        while (!levels_.empty()) {
            if (!open_top()) {
                levels_.pop_back();
                continue;
            }
            Level& level = levels_.back();
            if (!level.left_child.empty()) {
                if (::unlinkat(level.fd, level.left_child.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) note(errno);
                level.left_child.clear();
            }
            if (level.next < level.entries.size()) {
                const std::string name = level.entries[level.next++];
                remove_entry(name);
                continue;
            }
            ::close(level.fd);
            std::string name = std::move(level.name);
            levels_.pop_back();
            if (!levels_.empty()) levels_.back().left_child = std::move(name);
        }
        if (failure_) return make_error(*failure_);
        return removed_;
    }

private:
    void note(int err) { note(os_error(err)); }
    void note(std::string text) {
        if (!failure_) failure_ = std::move(text);
    }

    // A file or a link goes as it is; only a real folder (never a link to one) is entered.
    void remove_entry(const std::string& name) {
        const int dir_fd = levels_.back().fd;
        if (::unlinkat(dir_fd, name.c_str(), 0) == 0) {
            ++removed_.files;
            return;
        }
        const int unlink_err = errno;
        if (unlink_err == ENOENT) return;
        if (unlink_err != EISDIR && unlink_err != EPERM) return note(unlink_err);
        const int sub = open_folder_at(dir_fd, name);
        if (sub < 0) {
            // Not a folder after all: the file's own refusal is the reason.
            return note(errno == ENOTDIR || errno == ELOOP ? unlink_err : errno);
        }
        auto names = entry_names(sub);
        if (!names) {
            ::close(sub);
            return note(names.error());
        }
        levels_.emplace_back(name, sub, std::move(*names));
        // Keeps every kOpenWindow-th level open, and the last kOpenWindow.
        const std::size_t depth = levels_.size() - 1;
        if (depth > kOpenWindow && (depth - kOpenWindow) % kOpenWindow != 0) {
            Level& old = levels_[depth - kOpenWindow];
            ::close(old.fd);
            old.fd = -1;
        }
    }

    // Opens the top level again by name from the nearest level still open (the walk's own folder
    // always is). A folder that cannot be reached that way any more (moved meanwhile) is given up
    // with what it holds.
    bool open_top() {
        if (levels_.back().fd >= 0) return true;
        std::size_t open = levels_.size() - 1;
        while (levels_[open].fd < 0) --open;
        int fd = ::fcntl(levels_[open].fd, F_DUPFD_CLOEXEC, 0);
        for (std::size_t i = open + 1; fd >= 0 && i < levels_.size(); ++i) {
            const int next = open_folder_at(fd, levels_[i].name);
            const int err = errno;
            ::close(fd);
            fd = next;
            errno = err;
        }
        if (fd < 0) {
            note(errno);
            return false;
        }
        levels_.back().fd = fd;
        return true;
    }

    std::vector<Level> levels_;
    Removed removed_;
    std::optional<std::string> failure_;
};

}  // namespace

Result<Removed> remove_contents(int dir_fd) { return Walk(dir_fd).run(); }

}  // namespace pelmo::files
