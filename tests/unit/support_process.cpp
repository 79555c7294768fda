/*
 * Starts programs with posix_spawnp and exchanges lines with them over two pipes, `in_` to the
 * child's input and `out_` from its output. Both forms of read_line() share `buffer_`, which keeps
 * the bytes past the first newline for the next call. `pid_` is positive while there is a child to
 * reap and turns -1 once it is reaped, so later calls neither signal nor wait for a number the
 * system may have given to another process. FixtureServer builds on this to learn a server's port
 * from its first line.
 */
#include "support_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string_view>

extern "C" char** environ;

namespace pelmo::testing {

// Takes the number after the six characters of "VmHWM:"; atol skips the blanks, so "VmHWM:   5120
// kB" gives 5120. A process that is gone has no file to open, the loop gets no line, and the
// answer is -1.
long peak_resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
    return -1;
}

Child::Child(const std::vector<std::string>& argv, const Env& env, const std::vector<std::string>& unset,
             const std::string& cwd) {
    ::signal(SIGPIPE, SIG_IGN);  // a child that died shows as a failed write, not a killed test
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // Whole names are compared, so unsetting PATH keeps PATH_EXTRA.
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = std::find(unset.begin(), unset.end(), name) != unset.end();
        for (const auto& [key, value] : env) replaced = replaced || key == name;
        if (!replaced) environment.push_back(entry);
    }
    // Added after the filter, so a name in both `env` and `unset` ends up set.
    for (const auto& [key, value] : env) environment.push_back(key + "=" + value);

    // These arrays point into the strings of `argv` and `environment`, so they are filled once
    // `environment` is complete: a later push_back could move its strings. Both end with a null
    // pointer, as exec requires.
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    int to_child[2], from_child[2];
    // Close-on-exec keeps the parent's ends out of the child. A child holding the write end of its
    // own input would never see that input end. The copies made by dup2 lose the flag, so
    // descriptors 0 and 1 stay open.
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Ignored signals and the signal mask survive exec, so both are reset for the child. The
    // attributes take effect just through the two flags set below.
    sigset_t quit_signals, none;
    sigemptyset(&quit_signals);
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&quit_signals, sig);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &quit_signals);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // The error comes back as the return value, not in errno, so it can wait in `rc` until the
    // cleanup is done.
    const int rc = ::posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    // The child's ends are closed here by now; with the write end of its output still open in this
    // process, read_line() would never see the output end.
    in_ = to_child[1];
    out_ = from_child[0];
    // The destructor does not run when a constructor throws, so the pipes are closed here.
    if (rc != 0) {
        ::close(in_);
        ::close(out_);
        throw std::runtime_error("cannot start " + argv[0]);
    }
}

Child::~Child() {
    if (in_ >= 0) ::close(in_);
    // The check matters: kill() with -1, the value left after reaping, would signal every process
    // this user may reach.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    ::close(out_);
}

void Child::finish() {
    if (in_ >= 0) ::close(in_);
    // Keeps the destructor from closing a number that may by then belong to another file.
    in_ = -1;
    int status = 0;
    // Waits without a time limit, and again when a signal interrupts the wait, so the child is
    // reaped before `pid_` is cleared.
    while (pid_ > 0 && ::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

std::optional<int> Child::end_input(std::chrono::milliseconds limit) {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    return wait_for_end(limit);
}

std::optional<int> Child::end_by(int signal, std::chrono::milliseconds limit) {
    if (pid_ > 0) ::kill(pid_, signal);
    return wait_for_end(limit);
}

// Asks every 5 ms whether the child has ended, and at least once, so a limit of 0 still collects
// one that already has. When time runs out `pid_` stays set, which lets the destructor kill and
// reap it.
std::optional<int> Child::wait_for_end(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return std::nullopt;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
        if (ended == pid_) {
            pid_ = -1;
            return status;
        }
        if (ended < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        ::usleep(5000);
    }
}

void Child::write_line(const std::string& line) {
    const std::string owned = line + "\n";
    // A write may take just part of the line, so the loop drops what was written and goes on with
    // the rest. `rest` is a view into `owned`, which has to outlive it.
    for (std::string_view rest = owned; !rest.empty();) {
        const ssize_t n = ::write(in_, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error("cannot write to the child");
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string Child::read_line() {
    for (;;) {
        // The buffer comes before the pipe: after a read of "a\nb\nc", two calls give "a" and "b"
        // without reading, and "c" waits for its newline.
        if (const std::size_t end = buffer_.find('\n'); end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return line;
        }
        char chunk[4096];
        const ssize_t n = ::read(out_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return "";
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds limit) {
    // One deadline for the whole call: interruptions and partial lines do not extend it. A line
    // already in the buffer is returned even with a limit of 0.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (const std::size_t end = buffer_.find('\n'); end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd ready{out_, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        // 0 means the time ran out. A closed output also wakes poll, and the read below then gets
        // 0 bytes.
        if (polled <= 0) return std::nullopt;
        char chunk[4096];
        const ssize_t n = ::read(out_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

FixtureServer::FixtureServer(const std::string& script, const std::vector<std::string>& args,
                             std::chrono::milliseconds start_limit)
    : child_([&] {
          std::vector<std::string> argv{kPython, std::string(PELMO_FIXTURES_DIR) + "/" + script};
          argv.insert(argv.end(), args.begin(), args.end());
          return argv;
      }()) {
    // Without a line in time the port stays 0. Text that is no number gives 0 through atoi, and
    // max turns a negative one into 0 as well.
    if (auto line = child_.read_line(start_limit)) port_ = std::max(0, std::atoi(line->c_str()));
}

}  // namespace pelmo::testing
