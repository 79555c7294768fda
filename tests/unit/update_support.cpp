#include "update_support.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern "C" char** environ;

namespace pelmo::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "pelmo-update-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void run_or_throw(const std::string& command) {
    const std::string quiet = command + " </dev/null >/dev/null 2>&1";
    if (std::system(quiet.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string base64(const std::string& bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

static std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

KeyPair make_key_pair(const fs::path& dir, const std::string& name) {
    KeyPair pair{dir / (name + ".key"), ""};
    const fs::path pub = dir / (name + ".pub");
    run_or_throw("minisign -G -f -W -p " + quoted(pub) + " -s " + quoted(pair.secret_key));
    pair.public_base64 = base64(read_file(pub));
    return pair;
}

std::string sign_file(const fs::path& file, const KeyPair& key, bool legacy) {
    const fs::path sig = file.string() + ".minisig";
    run_or_throw(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s " + quoted(key.secret_key) + " -m " +
                 quoted(file) + " -x " + quoted(sig) + " -t 'test build'");
    return base64(read_file(sig));
}

TestCa make_test_ca(const fs::path& dir) {
    TestCa ca{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    const fs::path ca_key = dir / "ca.key", csr = dir / "server.csr", ext = dir / "server.ext";
    run_or_throw("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=Pelmo Test CA' -keyout " +
                 quoted(ca_key) + " -out " + quoted(ca.ca_cert));
    run_or_throw("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=127.0.0.1' -keyout " + quoted(ca.server_key) +
                 " -out " + quoted(csr));
    write_file(ext, "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
    run_or_throw("openssl x509 -req -days 2 -in " + quoted(csr) + " -CA " + quoted(ca.ca_cert) + " -CAkey " +
                 quoted(ca_key) + " -CAcreateserial -extfile " + quoted(ext) + " -out " + quoted(ca.server_cert));
    return ca;
}

int unused_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("cannot find a free port");
    ::close(fd);
    return ntohs(addr.sin_port);
}

Child::Child(const std::vector<std::string>& argv, const Env& env, const std::vector<std::string>& unset) {
    ::signal(SIGPIPE, SIG_IGN);  // a child that died shows as a failed write, not a killed test
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = std::find(unset.begin(), unset.end(), name) != unset.end();
        for (const auto& [key, value] : env) replaced = replaced || key == name;
        if (!replaced) environment.push_back(entry);
    }
    for (const auto& [key, value] : env) environment.push_back(key + "=" + value);

    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    const int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
    if (rc != 0) {
        ::close(in_);
        ::close(out_);
        throw std::runtime_error("cannot start " + argv[0]);
    }
}

Child::~Child() {
    ::close(in_);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(out_);
}

void Child::write_line(const std::string& line) {
    const std::string owned = line + "\n";
    for (std::string_view rest = owned; !rest.empty();) {
        const ssize_t n = ::write(in_, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error("cannot write to the child");
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string Child::read_line() {
    for (;;) {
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

HttpsServer::HttpsServer(const fs::path& root, const TestCa& ca)
    : child_({"/usr/bin/python3", std::string(PELMO_FIXTURES_DIR) + "/https_server.py", root.string(), ca.server_cert.string(),
              ca.server_key.string()},
             {}) {
    const std::string line = child_.read_line();
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) throw std::runtime_error("the HTTPS server did not start");
}

std::string HttpsServer::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

static std::vector<std::string> host_argv(const std::vector<std::string>& options) {
    std::vector<std::string> argv{PELMO_HOST_BINARY};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
}

Host::Host(const std::vector<std::string>& options, const fs::path& ca_file)
    : child_(host_argv(options), ca_file.empty() ? Child::Env{} : Child::Env{{"SSL_CERT_FILE", ca_file.string()}},
             ca_file.empty() ? std::vector<std::string>{"SSL_CERT_FILE"} : std::vector<std::string>{}) {}

std::string Host::call_raw(const std::string& command) {
    const int id = next_id_++;
    child_.write_line(nlohmann::json{{"id", id}, {"cmd", command}, {"args", nlohmann::json::object()}}.dump());
    for (std::string line = child_.read_line(); !line.empty(); line = child_.read_line()) {
        auto message = nlohmann::json::parse(line);
        if (message.contains("id") && message["id"] == id) return line;
    }
    throw std::runtime_error("pelmo-host ended without answering " + command);
}

}  // namespace pelmo::test
