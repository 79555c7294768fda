#pragma once
// pelmo-host over its stdin/stdout line protocol, spoken with nlohmann::json.
#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support_process.hpp"

namespace pelmo::testing {

class HostSession {
public:
    // `env` and `unset` adjust the host's environment, a non-empty `cwd` is its working folder (see Child);
    // `open_files`, when not 0, is the host's limit of open files, soft and hard, so it cannot raise it.
    explicit HostSession(const std::vector<std::string>& options, const Child::Env& env = {},
                         const std::vector<std::string>& unset = {}, const std::string& cwd = {}, int open_files = 0)
        : child_(argv_of(options, open_files), env, unset, cwd) {}
    // Ends its input and lets it finish what it was doing, unless end_input() came first.
    ~HostSession() {
        if (!input_ended_) child_.finish();
    }
    HostSession(const HostSession&) = delete;
    HostSession& operator=(const HostSession&) = delete;

    // Sends one command; answers its id.
    int send(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
        const int id = ++next_id_;
        child_.write_line(nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
        return id;
    }

    // The answer line of request `id`, exactly as written (events and other answers are kept aside).
    std::string wait_raw(int id) {
        for (;;) {
            if (auto found = answers_.find(id); found != answers_.end()) return found->second;
            const std::string line = child_.read_line();
            if (line.empty()) throw std::runtime_error("pelmo-host ended before answering request " + std::to_string(id));
            keep(line);
        }
    }

    // The same within `limit`: nothing when the answer did not come in time.
    std::optional<std::string> wait_raw(int id, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto found = answers_.find(id); found != answers_.end()) return found->second;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto line = child_.read_line(left);
            if (!line) return std::nullopt;
            keep(*line);
        }
    }

    // The same before `until`: waits for requests sent at once share one deadline.
    std::optional<std::string> wait_raw_until(int id, std::chrono::steady_clock::time_point until) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        return wait_raw(id, std::max(left, std::chrono::milliseconds(1)));
    }

    pid_t pid() const { return child_.pid(); }

    // Ends its input: its wait status once it has ended within `limit`, else nothing (it is then
    // killed when this session goes).
    std::optional<int> end_input(std::chrono::milliseconds limit) {
        input_ended_ = true;
        return child_.end_input(limit);
    }

    // The same after sending it `signal` (0: the end of its input), its input left open.
    std::optional<int> end_by(int signal, std::chrono::milliseconds limit) {
        if (signal == 0) return end_input(limit);
        input_ended_ = true;
        return child_.end_by(signal, limit);
    }

    struct Watched {
        std::optional<std::string> answer;  // none: not within the time, or the peak passed its limit first
        long peak_kib = 0;                  // the host's peak resident memory (VmHWM) when the wait ended
    };
    // The answer of request `id` within `limit`, watching the host's peak resident memory: a host
    // that holds too much is not waited for.
    Watched wait_watching_peak(int id, std::chrono::milliseconds limit, long peak_limit_kib) {
        const auto until = std::chrono::steady_clock::now() + limit;
        Watched watched;
        while (!watched.answer && std::chrono::steady_clock::now() < until && watched.peak_kib < peak_limit_kib) {
            watched.answer = wait_raw(id, std::chrono::milliseconds(200));
            watched.peak_kib = peak_resident_kib(pid());
        }
        return watched;
    }

    nlohmann::json wait(int id) { return nlohmann::json::parse(wait_raw(id)); }
    nlohmann::json call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
        return wait(send(cmd, args));
    }
    std::string call_raw(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
        return wait_raw(send(cmd, args));
    }

private:
    static std::vector<std::string> argv_of(const std::vector<std::string>& options, int open_files) {
        std::vector<std::string> argv;
        // The shell's ulimit sets both limits; the host then replaces the shell.
        if (open_files > 0) argv = {"/bin/sh", "-c", "ulimit -n " + std::to_string(open_files) + R"( && exec "$0" "$@")"};
        argv.push_back(PELMO_HOST_BINARY);
        argv.insert(argv.end(), options.begin(), options.end());
        return argv;
    }

    void keep(const std::string& line) {
        const auto parsed = nlohmann::json::parse(line);
        if (parsed.contains("id") && parsed["id"].is_number_integer()) answers_[parsed["id"].get<int>()] = line;
    }

    Child child_;
    bool input_ended_ = false;
    int next_id_ = 0;
    std::map<int, std::string> answers_;
};

}  // namespace pelmo::testing
