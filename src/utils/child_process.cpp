#include "utils/child_process.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <glib-unix.h>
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

namespace pelmo::process {

LineReader::LineReader(int fd) : fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)) {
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
        auto started = process::start(argv, Outputs::piped, /*own_group=*/true, placement);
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

struct WaitState {
    bool done = false;
    bool ok = false;
    std::string error;
};

void on_waited(GObject* source, GAsyncResult* result, gpointer data) {
    auto* state = static_cast<WaitState*>(data);
    g_autoptr(GError) error = nullptr;
    state->ok = g_subprocess_wait_finish(G_SUBPROCESS(source), result, &error);
    if (!state->ok) state->error = describe_error(error);
    state->done = true;
}

gboolean keep_ticking(gpointer) { return G_SOURCE_CONTINUE; }

struct ContextUnref {
    void operator()(GMainContext* context) const { g_main_context_unref(context); }
};
struct SourceDestroy {
    void operator()(GSource* source) const {
        g_source_destroy(source);
        g_source_unref(source);
    }
};

gboolean call_once(gint, GIOCondition, gpointer data) {
    (*static_cast<const std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

// Waits on a main context of this thread alone. `on_tick`, when given, runs about every 50 ms
// while the child lives, so a stop request is seen while the child stays silent; when it answers
// false the wait is given up. `on_exit` runs once `exit_fd` (when not -1) is readable, which may be
// before the reaper has taken the child.
WaitState wait_for(GSubprocess* child, const std::function<bool()>& on_tick, int exit_fd = -1,
                   const std::function<void()>& on_exit = {}) {
    std::unique_ptr<GMainContext, ContextUnref> context(g_main_context_new());
    g_main_context_push_thread_default(context.get());
    g_autoptr(GCancellable) cancel = g_cancellable_new();
    WaitState state;
    g_subprocess_wait_async(child, cancel, on_waited, &state);
    std::unique_ptr<GSource, SourceDestroy> tick;
    if (on_tick) {
        tick.reset(g_timeout_source_new(50));
        g_source_set_callback(tick.get(), keep_ticking, nullptr, nullptr);
        g_source_attach(tick.get(), context.get());
    }
    std::unique_ptr<GSource, SourceDestroy> exited;
    if (exit_fd >= 0 && on_exit) {
        exited.reset(g_unix_fd_source_new(exit_fd, G_IO_IN));
        g_source_set_callback(exited.get(), G_SOURCE_FUNC(call_once), const_cast<std::function<void()>*>(&on_exit), nullptr);
        g_source_attach(exited.get(), context.get());
    }
    while (!state.done) {
        g_main_context_iteration(context.get(), TRUE);
        // A cancelled wait still calls back; the loop ends with that call.
        if (!state.done && on_tick && !on_tick()) g_cancellable_cancel(cancel);
    }
    tick.reset();
    exited.reset();
    g_main_context_pop_thread_default(context.get());
    return state;
}

}  // namespace

Child::Child(Started started, Group group)
    : subprocess_(std::move(started.child)), leader_(std::move(started.leader)), registered_(group == Group::own) {}

Result<Child> Child::spawn_piped(const std::vector<std::string>& argv, Group group, Placement placement) {
    auto started = group == Group::own ? own_groups().start(argv, placement) : start(argv, Outputs::piped, false, placement);
    if (!started) return make_error(started.error());
    return Child(std::move(*started), group);
}

Child::Child(Child&& other) noexcept
    : subprocess_(std::move(other.subprocess_)),
      leader_(std::move(other.leader_)),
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
int pipe_fd(GInputStream* stream) { return stream ? g_unix_input_stream_get_fd(G_UNIX_INPUT_STREAM(stream)) : -1; }

std::unique_ptr<LineReader> reader_of(int fd) { return fd >= 0 ? std::make_unique<LineReader>(fd) : nullptr; }
}  // namespace

int Child::stdout_fd() const { return pipe_fd(g_subprocess_get_stdout_pipe(subprocess_.get())); }

int Child::stderr_fd() const { return pipe_fd(g_subprocess_get_stderr_pipe(subprocess_.get())); }

std::unique_ptr<LineReader> Child::take_stdout() {
    if (stdout_taken_) return nullptr;
    stdout_taken_ = true;
    return reader_of(stdout_fd());
}

std::unique_ptr<LineReader> Child::take_stderr() {
    if (stderr_taken_) return nullptr;
    stderr_taken_ = true;
    return reader_of(stderr_fd());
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
    const WaitState state = wait_for(subprocess_.get(), on_tick, leader_->exit_fd(), [this] { leader_->ended(); });
    if (!state.ok) return make_error(state.error);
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
        (void)wait_for(child.get(), [&] { return std::chrono::steady_clock::now() < until; });
}

bool own_groups_stopped() { return own_groups().closing(); }

Status spawn_detached(const std::vector<std::string>& argv) {
    auto started = start(argv, Outputs::stdout_to_stderr);
    if (!started) return make_error(started.error());
    return ok_status();
}

}  // namespace pelmo::process
