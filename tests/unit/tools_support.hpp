#pragma once
// Shared pieces of the tools tests: fake tool scripts, the loopback HTTP fixture and generated ZIP
// archives.
#include <gio/gio.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support_host.hpp"
#include "support_process.hpp"
#include "test_support.hpp"

namespace tools_test {

namespace fs = std::filesystem;
using nlohmann::json;

using pelmo::testing::FakeApp;
using pelmo::testing::HostSession;
using pelmo::testing::kPython;
using pelmo::testing::read_file;
using pelmo::testing::TempDir;
using pelmo::testing::write_file;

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

// Every file of the folder with its content.
inline std::map<std::string, std::string> contents_of(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& item : fs::directory_iterator(folder)) out[item.path().filename().string()] = read_file(item.path());
    return out;
}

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

// A server certificate for 127.0.0.1 and its key.
struct Tls {
    fs::path cert;
    fs::path key;
};

// The loopback HTTP fixture, HTTPS when given a certificate; routes can be replaced at any time.
class HttpServer {
public:
    explicit HttpServer(const fs::path& work, const std::optional<Tls>& tls = std::nullopt)
        : routes_(work / "routes.json"), log_(work / "requests.log") {
        set_routes(json::object());
        std::vector<std::string> args{routes_.string(), log_.string()};
        if (tls) args.insert(args.end(), {tls->cert.string(), tls->key.string()});
        server_.emplace("tools_http_server.py", args);
        if (server_->port() <= 0) throw std::runtime_error("HTTP fixture did not start");
        base_ = (tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(server_->port());
    }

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
    std::optional<pelmo::testing::FixtureServer> server_;
    std::string base_;
};

// A parameter's name as GoogleTest takes it: letters and digits, anything else as "_".
inline std::string case_name(const char* text) {
    std::string name;
    for (const char* p = text; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

// An application whose tools folder (in its data folder) and resource folder are made in a
// temporary folder.
struct ToolFolders {
    TempDir tmp;
    FakeApp app;
    fs::path tools;
    fs::path res;

    ToolFolders() {
        app.data = tmp / "data";
        app.resources = res = tmp / "res";
        tools = app.data / "tools";
        fs::create_directories(tools);
        fs::create_directories(res);
    }
};

// A data folder and a resource folder in a temporary folder; the release API and the archive
// service are the loopback HTTP fixture.
struct ToolsSetup {
    TempDir tmp;
    HttpServer server{tmp.path()};
    FakeApp app;
    fs::path tools;

    ToolsSetup() {
        app.data = tmp / "data";
        app.resources = tmp / "res";
        app.urls.github_api = server.base();
        app.urls.ffmpeg_archive = server.base() + "/ffmpeg/getrelease/zip";
        tools = app.data / "tools";
    }
};

// The failure of a body that gave fewer than 60 KiB, once decoded, in a whole minute.
inline const std::string kStallFailure =
    "error decoding response body: Operation too slow. Less than 61440 bytes received in the last 60 seconds";

// A release answer whose assets are (name, url) pairs.
inline json release_json(const std::string& tag, const std::vector<std::pair<std::string, std::string>>& assets) {
    json list = json::array();
    for (const auto& [name, url] : assets) list.push_back({{"name", name}, {"browser_download_url", url}, {"size", 1}});
    return {{"tag_name", tag}, {"draft", false}, {"assets", list}};
}

}  // namespace tools_test
