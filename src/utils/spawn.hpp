#pragma once
// The one path by which every child process starts. GSubprocess gives the pipes, the null device
// as standard input and the reaping; the program itself is executed by our own child set-up, so a
// file the kernel refuses (ENOEXEC) fails with the system's text instead of being run by /bin/sh
// as GLib would do. A "#!" file still runs through its interpreter: the kernel does that.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "utils/descriptors.hpp"
#include "utils/leader.hpp"
#include "utils/result.hpp"

typedef struct _GSubprocess GSubprocess;
typedef struct _GError GError;

namespace pelmo::process {

struct SubprocessUnref {
    void operator()(GSubprocess* child) const;
};
using Subprocess = std::unique_ptr<GSubprocess, SubprocessUnref>;

enum class Outputs {
    piped,             // standard output and standard error as pipes
    stdout_to_stderr,  // standard output goes to our standard error; standard error is inherited
};

// Where a child starts beyond the defaults: a working folder given as an open descriptor (so no
// path is looked up again between our checks and the child's start), and one descriptor of ours
// that the program keeps open (a lock that must live as long as the child).
struct Placement {
    int working_dir_fd = -1;
    int inherited_fd = -1;
    // A folder beneath which alone the program may write, make, rename and remove, where the kernel
    // offers Landlock (reading and executing stay open). A start whose confinement fails is refused.
    int writes_beneath_fd = -1;
};

// Whether the kernel confines a child's writes (Landlock), and if not, why; asked once.
struct WriteConfinement {
    bool available = false;
    int abi = 0;
    std::string why_not;
};
const WriteConfinement& write_confinement();

// For tests: with `off`, no child is confined, whatever the kernel offers.
void set_write_confinement_off(bool off);

struct Started {
    Subprocess child;
    pid_t pid = -1;
    // The child's pidfd comes from the child itself before it runs the program, so it names this
    // process even when the child ends and is reaped at once.
    std::shared_ptr<Leader> leader;
    // Outputs::piped: the read ends of its standard output and standard error.
    descriptors::Fd out;
    descriptors::Fd err;
};

// Starts argv (argv[0]: a path, or a bare name looked up in PATH) with standard input from the null
// device and the application's environment and working folder; with `own_group` the child leads a
// new process group. The error is the system's description of why it could not be started; a start
// for which too few descriptors are free fails before anything is made ("Too many open files").
// Starts take turns; `given_up`, when given, is asked once the turn has come, and a yes fails the
// start before anything is made ("Operation canceled").
Result<Started> start(const std::vector<std::string>& argv, Outputs outputs, bool own_group = false,
                      Placement placement = {}, const std::function<bool()>& given_up = {});

// Whether a start would be refused now for want of descriptors.
bool short_of_descriptors();

// "No such file or directory (os error 2)" from a GLib spawn or I/O error.
std::string describe_error(const GError* error);

}  // namespace pelmo::process
