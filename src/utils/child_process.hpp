#pragma once
// Streaming child processes: pipes read line by line as output arrives, a wait that keeps looking
// at a stop request, SIGKILL of a child or of its whole process group, and detached starts that
// are still reaped.
#include <sys/types.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "utils/result.hpp"
#include "utils/spawn.hpp"

namespace pelmo::process {

// Reads one pipe line by line through an 8 KiB buffer. It owns its descriptor (given, or its own
// duplicate of `fd`), so it may outlive the Child it came from (a detached reader thread).
class LineReader {
public:
    enum class Status { line, idle, end };

    explicit LineReader(int fd);
    explicit LineReader(descriptors::Fd fd);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // Reads up to and including the next line feed, or to the end of the stream (a last line
    // without a line feed counts). A line of more than kLineLimit bytes comes back cut to its first
    // kLineLimit; the rest, up to its line feed, is read and dropped. timeout_ms < 0 waits as long as
    // it takes; otherwise the call returns idle after about timeout_ms when no line has ended, also
    // while bytes keep coming (the unfinished line is kept for the next call). Interrupted reads are
    // repeated; a read error counts as the end.
    Status read_line(std::string& line, int timeout_ms = -1);

    static constexpr std::size_t kBufferSize = 8192;
    static constexpr std::size_t kLineLimit = 64 * 1024;

private:
    // The next bytes of the pipe into chunk_; false when `wait_ms` (>= 0) passed without any.
    bool fill(int wait_ms);

    int fd_;
    std::string line_;  // the unfinished line, at most kLineLimit bytes
    std::array<char, kBufferSize> chunk_{};
    std::size_t chunk_start_ = 0;  // chunk_[chunk_start_, chunk_end_) is read but not yet handled
    std::size_t chunk_end_ = 0;
    bool ended_ = false;
};

struct ExitStatus {
    bool exited = false;  // false when ended by a signal
    int code = -1;
    bool success() const { return exited && code == 0; }
};

class Child {
public:
    // own: the child leads a new process group, so kill() reaches whatever it starts in turn, and
    // so does stop_own_groups() until the child has been waited for.
    enum class Group { inherited, own };

    // Starts argv (argv[0] is the program) with standard input from the null device and both
    // outputs as pipes. The error is the system's description ("Too many open files (os error 24)"
    // when too few descriptors are free for the start).
    static Result<Child> spawn_piped(const std::vector<std::string>& argv, Group group = Group::inherited,
                                     Placement placement = {});

    Child(Child&& other) noexcept;
    Child& operator=(Child&&) = delete;
    Child(const Child&) = delete;
    ~Child();

    // The pipes, once each, handed over with their descriptors: taking one needs no descriptor.
    // Null when not there.
    std::unique_ptr<LineReader> take_stdout();
    std::unique_ptr<LineReader> take_stderr();

    // The pipes' own descriptors, for a reader of raw bytes that polls both; valid while this
    // Child lives, -1 when not there or taken.
    int stdout_fd() const;
    int stderr_fd() const;

    // SIGKILL to the child, or to its whole group while its leader is unreaped; a failure (already
    // gone) is ignored.
    void kill();

    // Readable once the child has ended (it may not be reaped yet); valid while this Child lives,
    // -1 when the system gives none.
    int exit_fd() const;

    // For a caller that saw exit_fd() become readable: what the child left of its group is killed
    // now, once; after that the group is never signalled again. wait() does this itself.
    void ended();

    // Whether stop_own_groups() killed the child.
    bool stopped_by_quit() const;

    // Waits for the end, taking no descriptor. `should_kill`, when given, is asked about every 50 ms
    // while the child runs; when it says yes the child is killed once and the wait goes on until it
    // is gone. A child of its own group takes the rest of its group with it when it ends, however
    // it ends.
    Result<ExitStatus> wait(const std::function<bool()>& should_kill = {});

private:
    Child(Started started, Group group);
    void forget_group();

    Subprocess subprocess_;
    std::shared_ptr<Leader> leader_;
    descriptors::Fd out_;
    descriptors::Fd err_;
    bool registered_ = false;  // in the register of own groups
    bool stdout_taken_ = false;
    bool stderr_taken_ = false;
};

// For the end of the process: kills the group of every child started with its own group that has
// not been waited for and whose leader is unreaped, refuses such starts from then on, and waits up
// to `limit` until those children have been reaped.
void stop_own_groups(std::chrono::milliseconds limit);

// Whether stop_own_groups() has begun: a run that fails from then on may have been stopped by it.
bool own_groups_stopped();

// Starts argv without waiting; the child's standard output goes to our standard error and its
// standard input is the null device. It is reaped when it ends (no zombie).
Status spawn_detached(const std::vector<std::string>& argv);

}  // namespace pelmo::process
