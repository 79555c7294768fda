#pragma once
// Processes of the end-to-end download tests: the loopback media server, pelmo-host over its line
// protocol, and the process table.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "services/download_working_folder.hpp"
#include "support_process.hpp"
#include "test_support.hpp"
#include "utils/json_read.hpp"
#include "utils/json_writer.hpp"

namespace pelmo::testing {

// A DASH clip at dash/clip.mpd, tone.m4a, long.m4a; /slow/ throttled.
class MediaServer {
public:
    MediaServer() : server_("media_server.py", {}, std::chrono::seconds(120)) {}
    bool ready() const { return server_.port() > 0; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(server_.port()) + "/" + path;
    }

private:
    FixtureServer server_;
};

// Debian's ffmpeg reading its input at the input's own pace: a conversion lasts as long as the media.
inline const std::string kRealtimeFfmpeg = std::string(PELMO_FIXTURES_DIR) + "/ffmpeg-realtime";

// pelmo-host with a data and a resource folder, and a working folder when one is given.
class Host {
public:
    Host(const std::filesystem::path& data, const std::filesystem::path& resources, const Child::Env& env = {},
         const std::filesystem::path& cwd = {})
        : process_({PELMO_HOST_BINARY, "--data-dir", data.string(), "--resource-dir", resources.string()}, env, {},
                   cwd.string()) {}

    // Sends one request and reads until its answer; every other line must be an event.
    json::Value call(const std::string& cmd, const std::string& args = "{}",
                     std::chrono::seconds limit = std::chrono::seconds(120)) {
        const int id = ++last_id_;
        process_.write_line(R"({"id":)" + std::to_string(id) + R"(,"cmd":)" + json::quote(cmd) + R"(,"args":)" + args + "}");
        for (;;) {
            auto line = process_.read_line(limit);
            if (!line) return json::Value();
            auto value = json::Value::parse(*line, nullptr, false);
            EXPECT_FALSE(value.is_discarded()) << "not a protocol line: " << *line;
            if (value.is_discarded()) continue;
            if (value.contains("event")) {
                events_.push_back(value);
                continue;
            }
            if (value["id"] == id) return value;
        }
    }
    // Reads events until `done` holds for one of them.
    bool wait_event(const std::function<bool(const json::Value&)>& done, std::chrono::seconds limit) {
        // By index and by copy: `done` may call(), which adds to events_.
        for (std::size_t i = 0; i < events_.size(); ++i)
            if (const json::Value e = events_[i]; done(e)) return true;
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            auto line = process_.read_line(std::chrono::seconds(1));
            if (!line) continue;
            auto value = json::Value::parse(*line, nullptr, false);
            EXPECT_FALSE(value.is_discarded()) << "not a protocol line: " << *line;
            if (value.is_discarded() || !value.contains("event")) continue;
            events_.push_back(value);
            if (done(value)) return true;
        }
        return false;
    }
    const std::vector<json::Value>& events() const { return events_; }
    // The end of its input: its wait status once it has ended, nothing when it runs on past `limit`.
    std::optional<int> end_input(std::chrono::milliseconds limit) { return process_.end_input(limit); }
    // The same by `signal`, or by the end of its input when it is 0.
    std::optional<int> end_by(int signal, std::chrono::milliseconds limit) {
        return signal == 0 ? process_.end_input(limit) : process_.end_by(signal, limit);
    }
    pid_t pid() const { return process_.pid(); }

private:
    Child process_;
    int last_id_ = 0;
    std::vector<json::Value> events_;
};

struct ProcessInfo {
    pid_t pid = 0;
    pid_t parent = 0;
    pid_t group = 0;
    char state = '?';  // 'Z' for a zombie
    std::string name;
};

inline std::optional<ProcessInfo> process_info(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return std::nullopt;
    ProcessInfo info;
    info.pid = pid;
    info.name = stat.substr(open + 1, close - open - 1);
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &info.state, &info.parent, &info.group) != 3) return std::nullopt;
    return info;
}

// The processes other than this one for which `keep` holds, zombies included.
template <typename Keep>
std::vector<ProcessInfo> processes_where(Keep keep) {
    std::vector<ProcessInfo> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (const dirent* entry = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0 || pid == ::getpid()) continue;
        if (auto info = process_info(pid); info && keep(*info)) found.push_back(*info);
    }
    ::closedir(proc);
    return found;
}

// The process's command line, and the folder it works in.
inline std::string command_line(pid_t pid) {
    std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    return cmdline;
}
inline std::string working_folder(pid_t pid) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec).string();
}

// Processes whose command line holds `text`, or that work in a folder whose path begins with it (a
// download runs in its folder with relative paths). A zombie has neither left, so these are the
// ones still running.
inline std::vector<ProcessInfo> processes_naming(std::string_view text) {
    return processes_where([&](const ProcessInfo& p) {
        return command_line(p.pid).find(text) != std::string::npos || working_folder(p.pid).starts_with(text);
    });
}

// Waits up to `limit` until no process that names `folder` or works in it runs any more (a zombie
// has ended).
inline bool nothing_runs_in(const std::filesystem::path& folder, std::chrono::milliseconds limit) {
    return eventually([&] {
        for (const auto& p : processes_naming(folder.string()))
            if (p.state != 'Z') return false;
        return true;
    }, limit);
}

// The running process called `name` that works in `folder` (or below it) and whose command line
// holds `text`, once there is one within `limit`.
inline std::optional<ProcessInfo> wait_for_process_in(const std::filesystem::path& folder, std::string_view text,
                                                      std::string_view name, std::chrono::milliseconds limit) {
    std::optional<ProcessInfo> found;
    eventually([&] {
        for (const auto& p : processes_naming(folder.string()))
            if (p.name == name && p.state != 'Z' && command_line(p.pid).find(text) != std::string::npos) found = p;
        return found.has_value();
    }, limit);
    return found;
}

// The private folder of the download that runs in `home`, once there is one within `limit`.
inline std::optional<std::filesystem::path> private_folder_in(const std::filesystem::path& home,
                                                              std::chrono::milliseconds limit) {
    std::optional<std::filesystem::path> found;
    eventually([&] {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(home, ec))
            if (entry.path().filename().string().starts_with(".qorva-pelmo-unfinished-")) found = entry.path();
        return found.has_value();
    }, limit);
    return found;
}

// The folder where yt-dlp works in the private folder of the download that runs in `home`, once
// there is one within `limit`.
inline std::optional<std::filesystem::path> working_folder_in(const std::filesystem::path& home,
                                                              std::chrono::milliseconds limit) {
    std::optional<std::filesystem::path> found;
    eventually([&] {
        const auto folder = private_folder_in(home, std::chrono::milliseconds(0));
        if (!folder) return false;
        const int fd = ::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        if (const auto working = services::download_manager::working_folder_in(fd)) found = *folder / *working;
        ::close(fd);
        return found.has_value();
    }, limit);
    return found;
}

// The processes of group `group`.
inline std::vector<ProcessInfo> group_members(pid_t group) {
    return processes_where([&](const ProcessInfo& p) { return p.group == group; });
}

// Waits up to `limit` for a running process whose command line holds `text` and whose name is `name`.
inline std::optional<ProcessInfo> wait_for_process(std::string_view text, std::string_view name,
                                                   std::chrono::milliseconds limit) {
    std::optional<ProcessInfo> found;
    eventually([&] {
        for (const auto& p : processes_naming(text))
            if (p.name == name && p.state != 'Z') found = p;
        return found.has_value();
    }, limit);
    return found;
}

// Waits up to `limit` until process `p` has read more than `bytes` of the file `path`.
inline bool wait_for_input_read(const ProcessInfo& p, const std::filesystem::path& path, long bytes,
                                std::chrono::milliseconds limit) {
    const std::string fds = "/proc/" + std::to_string(p.pid) + "/fd";
    return eventually([&] {
        std::error_code ec;
        for (const auto& fd : std::filesystem::directory_iterator(fds, ec)) {
            if (std::filesystem::read_symlink(fd.path(), ec) != path) continue;
            const std::string info = read_file("/proc/" + std::to_string(p.pid) + "/fdinfo/" + fd.path().filename().string());
            if (info.starts_with("pos:") && std::atol(info.c_str() + 4) > bytes) return true;
        }
        return false;
    }, limit);
}

// Kills group `group` when it goes: after a failed check nothing of the test keeps running.
class KillGroup {
public:
    explicit KillGroup(pid_t group) : group_(group) {}
    ~KillGroup() {
        if (group_ > 0 && !group_members(group_).empty()) ::kill(-group_, SIGKILL);
    }
    KillGroup(const KillGroup&) = delete;
    KillGroup& operator=(const KillGroup&) = delete;

private:
    pid_t group_;
};

// Kills, when it goes, every process whose command line still holds `text`: after a failed check
// nothing of the test keeps running.
class KillLeftovers {
public:
    explicit KillLeftovers(std::string text) : text_(std::move(text)) {}
    ~KillLeftovers() {
        for (const auto& p : processes_naming(text_)) ::kill(p.pid, SIGKILL);
    }
    KillLeftovers(const KillLeftovers&) = delete;
    KillLeftovers& operator=(const KillLeftovers&) = delete;

private:
    std::string text_;
};

// While it lives, this test process adopts the orphans of its subtree instead of init, which on some
// machines never reaps them: a test can then tell a killed grandchild from one left running.
class OrphanReaper {
public:
    OrphanReaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~OrphanReaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    OrphanReaper(const OrphanReaper&) = delete;
    OrphanReaper& operator=(const OrphanReaper&) = delete;

    // Waits up to `limit` until `p` has left the process table. An orphan that ended is reaped here
    // when `adopted_may_end_here`; otherwise its own parent has to reap it.
    bool gone(const ProcessInfo& p, bool adopted_may_end_here, std::chrono::milliseconds limit) {
        return eventually([&] {
            const auto now = process_info(p.pid);
            if (!now || now->name != p.name) return true;
            if (adopted_may_end_here && now->state == 'Z' && now->parent == ::getpid()) ::waitpid(p.pid, nullptr, WNOHANG);
            return false;
        }, limit);
    }

    // Waits up to `limit` until no process of group `group` is left. Its leader must have been
    // reaped by its parent already; the members it left behind were adopted here and end here.
    bool group_gone(pid_t group, std::chrono::milliseconds limit) {
        return eventually([&] {
            const auto members = group_members(group);
            for (const auto& p : members)
                if (p.pid != group && p.state == 'Z' && p.parent == ::getpid()) ::waitpid(p.pid, nullptr, WNOHANG);
            return members.empty();
        }, limit);
    }
};

}  // namespace pelmo::testing
