#pragma once
// Helper processes of the end-to-end tests: the loopback media server and pelmo-host, spoken to
// over pipes.
#include <gio/gio.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "utils/child_process.hpp"

namespace pelmo::testing {

class TestProcess {
public:
    TestProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
        GSubprocessLauncher* launcher = g_subprocess_launcher_new(
            static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE));
        for (const auto& [key, value] : env) g_subprocess_launcher_setenv(launcher, key.c_str(), value.c_str(), TRUE);
        std::vector<const gchar*> args;
        for (const auto& arg : argv) args.push_back(arg.c_str());
        args.push_back(nullptr);
        child_ = g_subprocess_launcher_spawnv(launcher, args.data(), nullptr);
        g_object_unref(launcher);
        if (child_) out_ = std::make_unique<process::LineReader>(g_subprocess_get_stdout_pipe(child_));
    }
    ~TestProcess() {
        if (!child_) return;
        g_subprocess_send_signal(child_, SIGTERM);
        g_subprocess_wait(child_, nullptr, nullptr);
        g_object_unref(child_);
    }
    bool started() const { return child_ != nullptr; }

    void write_line(const std::string& line) {
        const std::string data = line + "\n";
        g_output_stream_write_all(g_subprocess_get_stdin_pipe(child_), data.data(), data.size(), nullptr, nullptr,
                                  nullptr);
    }
    // The next output line without its line feed; nothing when the time runs out or output ends.
    std::optional<std::string> read_line(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        std::string line;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            const auto status = out_->read_line(line, static_cast<int>(left.count()));
            if (status == process::LineReader::Status::end) return std::nullopt;
            if (status == process::LineReader::Status::line) {
                if (!line.empty() && line.back() == '\n') line.pop_back();
                return line;
            }
        }
    }

private:
    GSubprocess* child_ = nullptr;
    std::unique_ptr<process::LineReader> out_;
};

// The loopback media server: a DASH clip at dash/clip.mpd, tone.m4a, long.m4a; /slow/ throttled.
class MediaServer {
public:
    MediaServer() : process_({"python3", std::string(PELMO_FIXTURES_DIR) + "/media_server.py"}) {
        if (auto port = process_.read_line(std::chrono::seconds(120))) port_ = *port;
    }
    bool ready() const { return !port_.empty(); }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + port_ + "/" + path; }

private:
    TestProcess process_;
    std::string port_;
};

}  // namespace pelmo::testing
