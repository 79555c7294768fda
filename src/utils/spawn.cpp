#include "utils/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <gio/gio.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "utils/files.hpp"
#include "utils/reap.hpp"

namespace pelmo::process {

void SubprocessUnref::operator()(GSubprocess* child) const { g_object_unref(child); }

std::string describe_error(const GError* error) {
    if (!error) return "unknown error";
    if (error->domain == G_SPAWN_ERROR) {
        switch (error->code) {
            case G_SPAWN_ERROR_NOENT: return files::os_error(ENOENT);
            case G_SPAWN_ERROR_ACCES: return files::os_error(EACCES);
            case G_SPAWN_ERROR_PERM: return files::os_error(EPERM);
            case G_SPAWN_ERROR_NOEXEC: return files::os_error(ENOEXEC);
            case G_SPAWN_ERROR_TOO_BIG: return files::os_error(E2BIG);
            case G_SPAWN_ERROR_NOMEM: return files::os_error(ENOMEM);
            case G_SPAWN_ERROR_NAMETOOLONG: return files::os_error(ENAMETOOLONG);
            case G_SPAWN_ERROR_NOTDIR: return files::os_error(ENOTDIR);
            case G_SPAWN_ERROR_LOOP: return files::os_error(ELOOP);
            case G_SPAWN_ERROR_TXTBUSY: return files::os_error(ETXTBSY);
            case G_SPAWN_ERROR_ISDIR: return files::os_error(EISDIR);
            case G_SPAWN_ERROR_LIBBAD: return files::os_error(ELIBBAD);
            case G_SPAWN_ERROR_IO: return files::os_error(EIO);
            case G_SPAWN_ERROR_MFILE: return files::os_error(EMFILE);
            default: break;
        }
    }
    return error->message ? error->message : "unknown error";
}

namespace {

// Landlock's access rights past its first version, for headers older than the running kernel.
constexpr std::uint64_t kRefer = 1ULL << 13;     // ABI 2
constexpr std::uint64_t kTruncate = 1ULL << 14;  // ABI 3

// Everything that changes the file system; reading and executing stay open. Device ioctls are not
// writes and stay open too.
constexpr std::uint64_t kChanges =
    LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
    LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
    LANDLOCK_ACCESS_FS_MAKE_SYM | kRefer | kTruncate;
// The changes a rule on a single file can allow.
constexpr std::uint64_t kFileChanges = LANDLOCK_ACCESS_FS_WRITE_FILE | kTruncate;
// Files outside the folder that a program may still write: the null device, where yt-dlp and
// ffmpeg send what they discard.
constexpr std::array kWritableFiles = {"/dev/null"};

// The ruleset's attribute as the kernel reads it (its size says which fields we give).
struct RulesetAttr {
    std::uint64_t handled_access_fs = 0;
};

// The changes that the running Landlock version knows: the others cannot be handled.
std::uint64_t changes_known_to(int abi) {
    std::uint64_t changes = kChanges;
    if (abi < 2) changes &= ~kRefer;
    if (abi < 3) changes &= ~kTruncate;
    return changes;
}

WriteConfinement probe_confinement() {
    const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi > 0) return WriteConfinement{true, static_cast<int>(abi), {}};
    const int err = errno;
    if (err == ENOSYS) return WriteConfinement{false, 0, "the kernel has no Landlock"};
    if (err == EOPNOTSUPP) return WriteConfinement{false, 0, "Landlock is turned off in this kernel"};
    return WriteConfinement{false, 0, files::os_error(err)};
}

std::atomic<bool>& confinement_off() {
    static std::atomic<bool> off{false};
    return off;
}

// Allows `access` beneath the open file or folder `fd` in the ruleset `ruleset`.
int allow_beneath(int ruleset, int fd, std::uint64_t access) {
    landlock_path_beneath_attr rule{};
    rule.allowed_access = access;
    rule.parent_fd = fd;
    return ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0 ? 0 : errno;
}

// A ruleset that lets a program change the file system only beneath the open folder `folder_fd`
// (and write the files of kWritableFiles): its descriptor, close-on-exec.
Result<int> confining_ruleset(int folder_fd, int abi) {
    const std::uint64_t changes = changes_known_to(abi);
    RulesetAttr attr{changes};
    const int ruleset = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
    if (ruleset < 0) return make_error(files::os_error(errno));
    int err = allow_beneath(ruleset, folder_fd, changes);
    for (const char* path : kWritableFiles) {
        if (err != 0) break;
        const int file = ::open(path, O_PATH | O_CLOEXEC);
        // A system without it gives the program nothing to write there either.
        if (file < 0) continue;
        err = allow_beneath(ruleset, file, changes & kFileChanges);
        ::close(file);
    }
    if (err != 0) {
        ::close(ruleset);
        return make_error(files::os_error(err));
    }
    return ruleset;
}

struct StrvFree {
    void operator()(gchar** strv) const { g_strfreev(strv); }
};
struct CharFree {
    void operator()(gchar* text) const { g_free(text); }
};

// Everything the forked child needs, made before the fork: between fork and exec the child of a
// threaded process may only call async-signal-safe functions.
struct ExecPlan {
    std::string program;
    std::vector<char*> argv;  // null-terminated, pointing into the caller's strings
    std::unique_ptr<gchar*, StrvFree> envp{g_get_environ()};
    int report_fd = -1;       // close-on-exec socket: the parent reads end of file once exec succeeded
    bool own_group = false;
    Placement placement;
    int ruleset_fd = -1;      // Landlock's, applied in the child before exec; closed with the plan

    ExecPlan() = default;
    ExecPlan(const ExecPlan&) = delete;
    ExecPlan& operator=(const ExecPlan&) = delete;
    ~ExecPlan() {
        if (ruleset_fd >= 0) ::close(ruleset_fd);
    }
};

// The child's pid, with a pidfd of itself when the system gives one (close-on-exec in the child).
void send_pid(int report_fd) {
    int pid = static_cast<int>(::getpid());
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    iovec data{&pid, sizeof pid};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    if (pidfd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &pidfd, sizeof pidfd);
    }
    (void)::sendmsg(report_fd, &message, MSG_NOSIGNAL);
}

// Runs in the child once GLib has set up its descriptors. Reports the child's pid, then the exec
// error if there is one; the exit status 127 is never seen by anyone but the reaper.
void exec_program(gpointer data) {
    const auto* plan = static_cast<const ExecPlan*>(data);
    // The application blocks or takes the quit signals; the program gets them as from a shell.
    struct sigaction by_default {};
    by_default.sa_handler = SIG_DFL;
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) (void)::sigaction(sig, &by_default, nullptr);
    sigset_t none;
    sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (plan->own_group) ::setpgid(0, 0);
    if (plan->placement.inherited_fd >= 0) ::fcntl(plan->placement.inherited_fd, F_SETFD, 0);
    ssize_t ignored = 0;
    send_pid(plan->report_fd);
    if (plan->placement.working_dir_fd >= 0 && ::fchdir(plan->placement.working_dir_fd) != 0) {
        const int error = errno;
        ignored = ::write(plan->report_fd, &error, sizeof error);
        ::_exit(127);
    }
    descriptors::restore_for_child();
    // Confined, or not run at all. A failed confinement is reported negated.
    if (plan->ruleset_fd >= 0 && (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                                  ::syscall(SYS_landlock_restrict_self, plan->ruleset_fd, 0) != 0)) {
        const int error = -errno;
        ignored = ::write(plan->report_fd, &error, sizeof error);
        ::_exit(127);
    }
    ::execve(plan->program.c_str(), plan->argv.data(), plan->envp.get());
    const int error = errno;
    ignored = ::write(plan->report_fd, &error, sizeof error);
    (void)ignored;
    ::_exit(127);
}

// A bare name is looked up in PATH here, not by an execvp that would try /bin/sh too.
Result<std::string> program_path(const std::string& name) {
    if (name.empty()) return make_error(files::os_error(ENOENT));
    if (name.find('/') != std::string::npos) return name;
    std::unique_ptr<gchar, CharFree> found(g_find_program_in_path(name.c_str()));
    if (!found) return make_error(files::os_error(ENOENT));
    return std::string(found.get());
}

// What the child reported until end of file: its pid and pidfd, then its exec error.
struct Report {
    int pid = -1;
    int pidfd = -1;
    int error = 0;
};

// One message of the child: its pid with its pidfd, or its error.
Report read_report(int fd) {
    Report report;
    for (int* field : {&report.pid, &report.error}) {
        iovec data{field, sizeof *field};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t got = 0;
        do got = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
        while (got < 0 && errno == EINTR);
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
            int passed = -1;
            std::memcpy(&passed, CMSG_DATA(header), sizeof passed);
            if (report.pidfd < 0) report.pidfd = passed;
            else ::close(passed);
        }
        if (got != static_cast<ssize_t>(sizeof *field)) {
            *field = field == &report.pid ? -1 : 0;
            break;
        }
    }
    return report;
}

// What a start takes at most: the report socket, both output pipes, GLib's own report pipe and a
// confinement's ruleset in this process; the same again in the forked child, which opens the null
// device and its pidfd.
constexpr int kStartDescriptors = 13;

// One start at a time, so that no start takes the room another one checked for.
std::mutex& start_mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

// A start GLib refused while descriptors are short failed for want of them: one text for it,
// wherever it failed.
std::string start_error(const GError* error) {
    if (const int short_of = descriptors::shortage(kStartDescriptors)) return files::os_error(short_of);
    return describe_error(error);
}

}  // namespace

bool short_of_descriptors() { return descriptors::shortage(kStartDescriptors) != 0; }

const WriteConfinement& write_confinement() {
    static const WriteConfinement probed = probe_confinement();
    return probed;
}

void set_write_confinement_off(bool off) { confinement_off().store(off); }

Result<Started> start(const std::vector<std::string>& argv, Outputs outputs, bool own_group, Placement placement,
                      const std::function<bool()>& given_up) {
    if (argv.empty()) return make_error(files::os_error(ENOENT));
    auto program = program_path(argv[0]);
    if (!program) return make_error(program.error());

    ExecPlan plan;
    plan.program = std::move(*program);
    plan.own_group = own_group;
    plan.placement = placement;
    for (const auto& arg : argv) plan.argv.push_back(const_cast<char*>(arg.c_str()));
    plan.argv.push_back(nullptr);

    std::lock_guard lock(start_mutex());
    if (given_up && given_up()) return make_error(files::os_error(ECANCELED));
    if (const int short_of = descriptors::shortage(kStartDescriptors)) return make_error(files::os_error(short_of));

    // Made here, applied by the child: between fork and exec only raw system calls.
    if (placement.writes_beneath_fd >= 0 && !confinement_off().load() && write_confinement().available) {
        auto made = confining_ruleset(placement.writes_beneath_fd, write_confinement().abi);
        if (!made) return make_error("cannot confine the program's writes: " + made.error());
        plan.ruleset_fd = *made;
    }

    // Message by message, and with room for the pidfd: a socket rather than a pipe.
    int report_socket[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, report_socket) != 0) return make_error(files::os_error(errno));
    const descriptors::Fd report_end(report_socket[0]);
    descriptors::Fd child_report_end(report_socket[1]);
    plan.report_fd = child_report_end.get();

    // The output pipes are ours: GLib would wrap its own in streams whose set-up ends the process
    // when it finds no descriptor for itself.
    g_autoptr(GSubprocessLauncher) launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
    descriptors::Fd out, err;
    if (outputs == Outputs::piped) {
        int out_pipe[2], err_pipe[2];
        if (::pipe2(out_pipe, O_CLOEXEC) != 0) return make_error(files::os_error(errno));
        out = descriptors::Fd(out_pipe[0]);
        g_subprocess_launcher_take_stdout_fd(launcher, out_pipe[1]);
        if (::pipe2(err_pipe, O_CLOEXEC) != 0) return make_error(files::os_error(errno));
        err = descriptors::Fd(err_pipe[0]);
        g_subprocess_launcher_take_stderr_fd(launcher, err_pipe[1]);
    } else {
        // Never our standard output, which may be the protocol channel.
        const int err_copy = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
        if (err_copy < 0) return make_error(files::os_error(errno));
        g_subprocess_launcher_take_stdout_fd(launcher, err_copy);
    }
    g_subprocess_launcher_set_child_setup(launcher, exec_program, &plan, nullptr);

    g_autoptr(GError) error = nullptr;
    Subprocess child(g_subprocess_launcher_spawnv(launcher, plan.argv.data(), &error));
    // The child's ends: only the child may hold them, or their end never comes.
    child_report_end.reset();
    g_clear_object(&launcher);
    if (!child) return make_error(start_error(error));
    const Report report = read_report(report_end.get());
    if (report.error != 0) {
        if (report.pidfd >= 0) ::close(report.pidfd);
        // It ended without running anything; reaped here so no zombie is left.
        (void)wait_reaped(child.get());
        if (report.error < 0) return make_error("cannot confine the program's writes: " + files::os_error(-report.error));
        return make_error(files::os_error(report.error));
    }
    const auto pid = static_cast<pid_t>(report.pid);
    return Started{std::move(child), pid, std::make_shared<Leader>(pid, report.pidfd, own_group), std::move(out),
                   std::move(err)};
}

}  // namespace pelmo::process
