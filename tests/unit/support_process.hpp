#pragma once
// Child processes of the unit tests: pelmo-host sessions and the loopback fixture servers.
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelmo::testing {

// Debian's interpreter when present: it starts far faster than a version-manager shim.
inline const char* const kPython = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";

// A child process with pipes to its standard input and output, killed and reaped on destruction
// unless finish() already reaped it.
// Plain posix_spawn: GLib's worker thread would look racy to ThreadSanitizer in this process.
// SIGTERM, SIGINT and SIGHUP come at their defaults, however the tests were started (nohup).
class Child {
public:
    using Env = std::vector<std::pair<std::string, std::string>>;
    // `env` sets or replaces variables, `unset` removes them, a non-empty `cwd` is its working
    // folder; throws when the program cannot start.
    Child(const std::vector<std::string>& argv, const Env& env = {}, const std::vector<std::string>& unset = {},
          const std::string& cwd = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void write_line(const std::string& line);
    std::string read_line();  // "" at end of output
    // The next line; nothing when the time runs out or output ends.
    std::optional<std::string> read_line(std::chrono::milliseconds limit);
    // Closes its input and waits for it to end by itself.
    void finish();
    // Closes its input and waits up to `limit` for it to end by itself: its wait status, or
    // nothing when it is still running (it is then killed when this object goes).
    std::optional<int> end_input(std::chrono::milliseconds limit);
    // The same after sending it `signal`, its input left open.
    std::optional<int> end_by(int signal, std::chrono::milliseconds limit);
    pid_t pid() const { return pid_; }

private:
    std::optional<int> wait_for_end(std::chrono::milliseconds limit);

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
};

// The peak resident memory of a running process (VmHWM) in KiB; -1 when it cannot be read.
long peak_resident_kib(pid_t pid);

// The sanitizer builds' allocators and shadow memory take up to a few times a plain build's
// memory: bounds on a host's peak are multiplied by this.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr long kSanitizedMemoryFactor = 2;
#else
inline constexpr long kSanitizedMemoryFactor = 1;
#endif

// ThreadSanitizer runs a host several times slower than a plain build: bounds on waits for a host
// that reads hundreds of MiB are multiplied by this.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kSanitizedTimeFactor = 4;
#else
inline constexpr int kSanitizedTimeFactor = 1;
#endif

// A loopback fixture server: a Python script that prints the port it listens on as its first line.
class FixtureServer {
public:
    FixtureServer(const std::string& script, const std::vector<std::string>& args,
                  std::chrono::milliseconds start_limit = std::chrono::seconds(60));
    // 0 when the server did not start in time.
    int port() const { return port_; }

private:
    Child child_;
    int port_ = 0;
};

}  // namespace pelmo::testing
