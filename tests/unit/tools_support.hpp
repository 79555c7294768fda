#pragma once
// Shared pieces of the tools tests: a temporary folder, a test AppHandle, fake tool scripts,
// the loopback HTTP fixture, generated ZIP archives and a pelmo-host session.
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_handle.hpp"

namespace tools_test {

namespace fs = std::filesystem;
using nlohmann::json;

struct TempDir {
    fs::path path;
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "pelmo-tools-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        path = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path, ec);
    }
    fs::path operator/(const std::string& name) const { return path / name; }
};

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

inline void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A fake tool: a shell script with the given body, mode 0755.
inline void write_script(const fs::path& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms(0755));
}

// A tool that prints `version` on --version / -version and exits 0.
inline void write_tool(const fs::path& path, const std::string& version) {
    write_script(path, "printf '%s\\n' '" + version + "'");
}

inline unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

class FakeApp final : public pelmo::app::AppHandle {
public:
    fs::path data;
    fs::path resources;
    std::optional<std::string> data_failure;
    pelmo::app::ServiceEndpoints urls;

    pelmo::Result<fs::path> data_dir() const override {
        if (data_failure) return pelmo::make_error(*data_failure);
        return data;
    }
    pelmo::Result<fs::path> resources_dir() const override { return resources; }
    void emit(std::string_view, std::string) override {}
    std::string package_version() const override { return "0.1.1"; }
    const pelmo::app::ServiceEndpoints& endpoints() const override { return urls; }
};

// Debian's interpreter when present: it starts far faster than a version-manager shim.
inline const char* const kPython = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";

// Runs a program to its end; throws when it fails.
inline void run_checked(const std::vector<std::string>& argv) {
    std::vector<const char*> args;
    for (const auto& a : argv) args.push_back(a.c_str());
    args.push_back(nullptr);
    GError* error = nullptr;
    GSubprocess* child = g_subprocess_newv(args.data(), G_SUBPROCESS_FLAGS_NONE, &error);
    if (!child) throw std::runtime_error(error->message);
    const bool ok = g_subprocess_wait_check(child, nullptr, nullptr);
    g_object_unref(child);
    if (!ok) throw std::runtime_error("failed: " + argv[0] + " " + (argv.size() > 1 ? argv[1] : ""));
}

// Writes a ZIP archive from a list of entries (see tools_make_zip.py) and answers its bytes.
inline std::string make_zip(const fs::path& out, const json& entries) {
    run_checked({kPython, PELMO_FIXTURES_DIR "/tools_make_zip.py", out.string(), entries.dump()});
    return read_file(out);
}

// The loopback HTTP fixture; routes can be replaced at any time.
class HttpServer {
public:
    explicit HttpServer(const fs::path& work) : routes_(work / "routes.json"), log_(work / "requests.log") {
        set_routes(json::object());
        const char* argv[] = {kPython, PELMO_FIXTURES_DIR "/tools_http_server.py", routes_.c_str(), log_.c_str(),
                              nullptr};
        GError* error = nullptr;
        child_ = g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
        if (!child_) throw std::runtime_error(error->message);
        GDataInputStream* lines = g_data_input_stream_new(g_subprocess_get_stdout_pipe(child_));
        char* first = g_data_input_stream_read_line(lines, nullptr, nullptr, nullptr);
        g_object_unref(lines);
        if (!first) throw std::runtime_error("HTTP fixture did not start");
        base_ = "http://127.0.0.1:" + std::string(first);
        g_free(first);
    }
    ~HttpServer() {
        g_subprocess_force_exit(child_);
        g_subprocess_wait(child_, nullptr, nullptr);
        g_object_unref(child_);
    }
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    const std::string& base() const { return base_; }
    void set_routes(const json& routes) { write_file(routes_, routes.dump()); }
    // The requests seen so far, oldest first.
    std::vector<json> requests() const {
        std::vector<json> out;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
        return out;
    }

private:
    fs::path routes_;
    fs::path log_;
    GSubprocess* child_ = nullptr;
    std::string base_;
};

// A release answer whose assets are (name, url) pairs.
inline json release_json(const std::string& tag, const std::vector<std::pair<std::string, std::string>>& assets) {
    json list = json::array();
    for (const auto& [name, url] : assets) list.push_back({{"name", name}, {"browser_download_url", url}, {"size", 1}});
    return {{"tag_name", tag}, {"draft", false}, {"assets", list}};
}

// pelmo-host over its stdin/stdout protocol.
class HostSession {
public:
    explicit HostSession(const std::vector<std::string>& options) {
        std::vector<const char*> argv{PELMO_HOST_BINARY};
        for (const auto& o : options) argv.push_back(o.c_str());
        argv.push_back(nullptr);
        GError* error = nullptr;
        child_ = g_subprocess_newv(argv.data(),
                                   static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE),
                                   &error);
        if (!child_) throw std::runtime_error(error->message);
        lines_ = g_data_input_stream_new(g_subprocess_get_stdout_pipe(child_));
    }
    ~HostSession() {
        g_output_stream_close(g_subprocess_get_stdin_pipe(child_), nullptr, nullptr);
        g_subprocess_wait(child_, nullptr, nullptr);
        g_object_unref(lines_);
        g_object_unref(child_);
    }
    HostSession(const HostSession&) = delete;
    HostSession& operator=(const HostSession&) = delete;

    // Sends one command; answers its id.
    int send(const std::string& cmd, const json& args = json::object()) {
        const int id = ++next_id_;
        const std::string line = json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
        g_output_stream_write_all(g_subprocess_get_stdin_pipe(child_), line.data(), line.size(), nullptr, nullptr, nullptr);
        return id;
    }

    // The answer line of request `id`, exactly as written (events and other answers are kept aside).
    std::string wait_raw(int id) {
        for (;;) {
            if (auto found = answers_.find(id); found != answers_.end()) return found->second;
            char* text = g_data_input_stream_read_line(lines_, nullptr, nullptr, nullptr);
            if (!text) throw std::runtime_error("pelmo-host ended before answering request " + std::to_string(id));
            const std::string line = text;
            g_free(text);
            const json parsed = json::parse(line);
            if (parsed.contains("id") && parsed["id"].is_number_integer()) answers_[parsed["id"].get<int>()] = line;
        }
    }

    json wait(int id) { return json::parse(wait_raw(id)); }
    json call(const std::string& cmd, const json& args = json::object()) { return wait(send(cmd, args)); }
    std::string call_raw(const std::string& cmd, const json& args = json::object()) { return wait_raw(send(cmd, args)); }

private:
    GSubprocess* child_ = nullptr;
    GDataInputStream* lines_ = nullptr;
    int next_id_ = 0;
    std::map<int, std::string> answers_;
};

}  // namespace tools_test
