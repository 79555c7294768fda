#include "utils/child_process.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "utils/files.hpp"
#include "utils/reap.hpp"

namespace pelmo::process {

LineReader::LineReader(int fd) : fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)) {
    if (fd_ < 0) ended_ = true;
}

LineReader::LineReader(descriptors::Fd fd) : fd_(fd.release()) {
    if (fd_ < 0) ended_ = true;
}

LineReader::~LineReader() {
    if (fd_ >= 0) ::close(fd_);
}

LineReader::Status LineReader::read_line(std::string& line, int timeout_ms) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    bool read_once = false;
    for (;;) {
        if (chunk_start_ < chunk_end_) {
            // Only the new bytes are searched, and only those below the limit are kept.
            const char* from = chunk_.data() + chunk_start_;
            const std::size_t size = chunk_end_ - chunk_start_;
            const auto* feed = static_cast<const char*>(std::memchr(from, '\n', size));
            const std::size_t taken = feed ? static_cast<std::size_t>(feed - from) + 1 : size;
            line_.append(from, std::min(taken, kLineLimit - line_.size()));
            chunk_start_ += taken;
            if (feed) {
                line.swap(line_);
                line_.clear();
                return Status::line;
            }
        }
        if (ended_) {
            if (line_.empty()) return Status::end;
            line.swap(line_);
            line_.clear();
            return Status::line;
        }
        int wait_ms = -1;
        if (timeout_ms >= 0) {
            // Bytes that keep coming without a line feed must not keep the caller waiting.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0 && read_once) return Status::idle;
            wait_ms = static_cast<int>(std::max<decltype(left)>(left, 0));
        }
        if (!fill(wait_ms)) return Status::idle;
        read_once = true;
    }
}

bool LineReader::fill(int wait_ms) {
    for (;;) {
        if (wait_ms >= 0) {
            pollfd pfd{fd_, POLLIN, 0};
            const int ready = ::poll(&pfd, 1, wait_ms);
            if (ready == 0) return false;
            if (ready < 0) {
                if (errno == EINTR) continue;
                ended_ = true;
                return true;
            }
        }
        const ssize_t got = ::read(fd_, chunk_.data(), chunk_.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A non-blocking pipe with nothing yet: wait for data the same way as with a time-out.
            pollfd pfd{fd_, POLLIN, 0};
            if (::poll(&pfd, 1, wait_ms) == 0) return false;
            continue;
        }
        if (got <= 0) {
            ended_ = true;
            return true;
        }
        chunk_start_ = 0;
        chunk_end_ = static_cast<std::size_t>(got);
        return true;
    }
}

namespace {

Subprocess new_ref(GSubprocess* child) { return Subprocess(G_SUBPROCESS(g_object_ref(child))); }

// The children that lead a group of their own and have not been waited for, each by its own
// Leader: two children that had the same number in turn are never taken for one. A child is
// registered under the same lock that the end takes to kill them all, so none outlives the end:
// one that started while the end began is killed at once, before the end goes on. The start itself
// runs outside the lock, which GLib's own locks are never taken under.
class OwnGroups {
public:
    Result<Started> start(const std::vector<std::string>& argv, Placement placement) {
        {
            std::lock_guard lock(mutex_);
            if (closing_) return make_error(files::os_error(ECANCELED));
            ++starting_;
        }
        // A start still waiting for its turn when the end begins is not made at all.
        auto started = process::start(argv, Outputs::piped, /*own_group=*/true, placement, [this] { return closing(); });
        std::lock_guard lock(mutex_);
        if (--starting_ == 0) none_starting_.notify_all();
        if (!started) return started;
        if (closing_) {
            started->leader->kill();
            return make_error(files::os_error(ECANCELED));
        }
        children_.emplace(started->leader.get(), Entry{started->leader, new_ref(started->child.get())});
        return started;
    }

    bool closing() {
        std::lock_guard lock(mutex_);
        return closing_;
    }

    void forget(const Leader* leader) {
        std::lock_guard lock(mutex_);
        children_.erase(leader);
    }

    // Only groups still provably ours are killed, and only those are waited for. A start under
    // way kills its child itself; the end waits for it until `until`, as the process may end next.
    std::vector<Subprocess> kill_all(std::chrono::steady_clock::time_point until) {
        std::unique_lock lock(mutex_);
        closing_ = true;
        std::vector<Subprocess> killed;
        for (auto& [key, entry] : children_)
            if (entry.leader->kill_for_quit()) killed.push_back(new_ref(entry.child.get()));
        none_starting_.wait_until(lock, until, [this] { return starting_ == 0; });
        return killed;
    }

private:
    struct Entry {
        std::shared_ptr<Leader> leader;
        Subprocess child;
    };
    std::mutex mutex_;
    bool closing_ = false;
    int starting_ = 0;  // starts under way outside the lock
    std::condition_variable none_starting_;
    std::map<const Leader*, Entry> children_;
};

// Never destroyed: it is used on the way out of the process.
OwnGroups& own_groups() {
    static auto* groups = new OwnGroups;
    return *groups;
}

}  // namespace

Child::Child(Started started, Group group)
    : subprocess_(std::move(started.child)),
      leader_(std::move(started.leader)),
      out_(std::move(started.out)),
      err_(std::move(started.err)),
      registered_(group == Group::own) {}

Result<Child> Child::spawn_piped(const std::vector<std::string>& argv, Group group, Placement placement) {
    auto started = group == Group::own ? own_groups().start(argv, placement) : start(argv, Outputs::piped, false, placement);
    if (!started) return make_error(started.error());
    return Child(std::move(*started), group);
}

Child::Child(Child&& other) noexcept
    : subprocess_(std::move(other.subprocess_)),
      leader_(std::move(other.leader_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      registered_(std::exchange(other.registered_, false)),
      stdout_taken_(other.stdout_taken_),
      stderr_taken_(other.stderr_taken_) {}

// GSubprocess keeps its own child watch until the process has ended, so dropping our reference
// never leaves a zombie behind.
Child::~Child() { forget_group(); }

void Child::forget_group() {
    if (registered_) own_groups().forget(leader_.get());
    registered_ = false;
}

namespace {
// The pipe itself goes to the reader: a duplicate would need a descriptor, and one refused at the
// limit would leave a reader that reads nothing while the child fills the pipe and stops.
std::unique_ptr<LineReader> reader_of(descriptors::Fd& fd) {
    return fd.get() >= 0 ? std::make_unique<LineReader>(std::move(fd)) : nullptr;
}
}  // namespace

int Child::stdout_fd() const { return out_.get(); }

int Child::stderr_fd() const { return err_.get(); }

std::unique_ptr<LineReader> Child::take_stdout() {
    if (stdout_taken_) return nullptr;
    stdout_taken_ = true;
    return reader_of(out_);
}

std::unique_ptr<LineReader> Child::take_stderr() {
    if (stderr_taken_) return nullptr;
    stderr_taken_ = true;
    return reader_of(err_);
}

void Child::kill() {
    // GLib signals the pid it holds until it has reaped the child: without a pidfd of ours that is
    // the best there is for a child of the inherited group.
    if (leader_->own_group() || leader_->has_pidfd()) leader_->kill();
    else g_subprocess_force_exit(subprocess_.get());
}

int Child::exit_fd() const { return leader_->exit_fd(); }

void Child::ended() { leader_->ended(); }

bool Child::stopped_by_quit() const { return leader_->killed_for_quit(); }

Result<ExitStatus> Child::wait(const std::function<bool()>& should_kill) {
    bool killed = false;
    std::function<bool()> on_tick;
    if (should_kill) on_tick = [&] {
        if (!killed && should_kill()) {
            kill();
            killed = true;
        }
        return true;
    };
    // Whatever the child left of its group (an ffmpeg of a yt-dlp killed from outside) goes with
    // it: at its exit, or at the latest right at its reap.
    (void)wait_reaped(subprocess_.get(), on_tick, leader_->exit_fd(), [this] { leader_->ended(); });
    leader_->ended();
    forget_group();
    ExitStatus status;
    status.exited = g_subprocess_get_if_exited(subprocess_.get());
    status.code = status.exited ? g_subprocess_get_exit_status(subprocess_.get()) : -1;
    return status;
}

void stop_own_groups(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (const auto& child : own_groups().kill_all(until))
        (void)wait_reaped(child.get(), [&] { return std::chrono::steady_clock::now() < until; });
}

bool own_groups_stopped() { return own_groups().closing(); }

Status spawn_detached(const std::vector<std::string>& argv) {
    auto started = start(argv, Outputs::stdout_to_stderr);
    if (!started) return make_error(started.error());
    return ok_status();
}

}  // namespace pelmo::process
