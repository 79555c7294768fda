#include "utils/child_process.hpp"

#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "utils/process.hpp"

namespace pelmo::process {

namespace {

std::vector<const gchar*> c_argv(const std::vector<std::string>& argv) {
    std::vector<const gchar*> args;
    for (const auto& arg : argv) args.push_back(arg.c_str());
    args.push_back(nullptr);
    return args;
}

GSubprocess* as_subprocess(void* p) { return static_cast<GSubprocess*>(p); }

}  // namespace

LineReader::LineReader(void* gio_input_stream)
    : fd_(::fcntl(g_unix_input_stream_get_fd(G_UNIX_INPUT_STREAM(gio_input_stream)), F_DUPFD_CLOEXEC, 0)) {
    if (fd_ < 0) ended_ = true;
}

LineReader::~LineReader() {
    if (fd_ >= 0) ::close(fd_);
}

LineReader::Status LineReader::read_line(std::string& line, int timeout_ms) {
    for (;;) {
        const auto feed = buffer_.find('\n', start_);
        if (feed != std::string::npos) {
            line.assign(buffer_, start_, feed + 1 - start_);
            start_ = feed + 1;
            return Status::line;
        }
        if (ended_) {
            if (start_ < buffer_.size()) {
                line.assign(buffer_, start_);
                buffer_.clear();
                start_ = 0;
                return Status::line;
            }
            return Status::end;
        }
        // Keep only the unfinished line before reading more.
        buffer_.erase(0, start_);
        start_ = 0;
        if (timeout_ms >= 0) {
            pollfd pfd{fd_, POLLIN, 0};
            const int ready = ::poll(&pfd, 1, timeout_ms);
            if (ready == 0) return Status::idle;
            if (ready < 0) {
                if (errno == EINTR) continue;
                ended_ = true;
                continue;
            }
        }
        char chunk[kBufferSize];
        const ssize_t got = ::read(fd_, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A non-blocking pipe with nothing yet: wait for data the same way as with a time-out.
            pollfd pfd{fd_, POLLIN, 0};
            if (::poll(&pfd, 1, timeout_ms) == 0) return Status::idle;
            continue;
        }
        if (got <= 0) {
            ended_ = true;
            continue;
        }
        buffer_.append(chunk, static_cast<std::size_t>(got));
    }
}

Result<Child> Child::spawn_piped(const std::vector<std::string>& argv) {
    auto spawned = spawn(argv, G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE);
    if (!spawned) return make_error(spawned.error());
    return Child(*spawned);
}

Child::Child(Child&& other) noexcept
    : subprocess_(std::exchange(other.subprocess_, nullptr)),
      stdout_taken_(other.stdout_taken_),
      stderr_taken_(other.stderr_taken_) {}

// GSubprocess keeps its own child watch until the process has ended, so dropping our reference
// never leaves a zombie behind.
Child::~Child() {
    if (subprocess_) g_object_unref(subprocess_);
}

std::unique_ptr<LineReader> Child::take_stdout() {
    if (stdout_taken_) return nullptr;
    stdout_taken_ = true;
    GInputStream* stream = g_subprocess_get_stdout_pipe(as_subprocess(subprocess_));
    return stream ? std::make_unique<LineReader>(stream) : nullptr;
}

std::unique_ptr<LineReader> Child::take_stderr() {
    if (stderr_taken_) return nullptr;
    stderr_taken_ = true;
    GInputStream* stream = g_subprocess_get_stderr_pipe(as_subprocess(subprocess_));
    return stream ? std::make_unique<LineReader>(stream) : nullptr;
}

void Child::kill() { g_subprocess_force_exit(as_subprocess(subprocess_)); }

namespace {
struct WaitState {
    bool done = false;
    bool ok = false;
    std::string error;
};

void on_waited(GObject* source, GAsyncResult* result, gpointer data) {
    auto* state = static_cast<WaitState*>(data);
    GError* error = nullptr;
    state->ok = g_subprocess_wait_finish(G_SUBPROCESS(source), result, &error);
    if (!state->ok) {
        state->error = describe_spawn_error(error);
        g_error_free(error);
    }
    state->done = true;
}

gboolean keep_ticking(gpointer) { return G_SOURCE_CONTINUE; }
}  // namespace

// The wait runs on a main context of this thread alone, woken by a 50 ms tick so that a stop
// request is seen while the child stays silent.
Result<ExitStatus> Child::wait(const std::function<bool()>& should_kill) {
    GSubprocess* child = as_subprocess(subprocess_);
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    WaitState state;
    g_subprocess_wait_async(child, nullptr, on_waited, &state);
    GSource* tick = nullptr;
    if (should_kill) {
        tick = g_timeout_source_new(50);
        g_source_set_callback(tick, keep_ticking, nullptr, nullptr);
        g_source_attach(tick, context);
    }
    bool killed = false;
    while (!state.done) {
        g_main_context_iteration(context, TRUE);
        if (!state.done && !killed && should_kill && should_kill()) {
            kill();
            killed = true;
        }
    }
    if (tick) {
        g_source_destroy(tick);
        g_source_unref(tick);
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    if (!state.ok) return make_error(state.error);
    ExitStatus status;
    status.exited = g_subprocess_get_if_exited(child);
    status.code = status.exited ? g_subprocess_get_exit_status(child) : -1;
    return status;
}

Status spawn_detached(const std::vector<std::string>& argv) {
    auto args = c_argv(argv);
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
    // Our standard output may be a protocol channel: the child writes its chatter to stderr.
    const int err_copy = ::dup(STDERR_FILENO);
    if (err_copy >= 0) g_subprocess_launcher_take_stdout_fd(launcher, err_copy);
    GError* error = nullptr;
    GSubprocess* child = g_subprocess_launcher_spawnv(launcher, args.data(), &error);
    g_object_unref(launcher);
    if (!child) {
        std::string text = describe_spawn_error(error);
        g_error_free(error);
        return make_error(text);
    }
    g_object_unref(child);
    return ok_status();
}

}  // namespace pelmo::process
