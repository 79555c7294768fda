#pragma once
// Test helpers for the application updater: temporary folders, minisign key pairs and signatures
// made by Debian's minisign, a test CA and a loopback HTTPS server, and a pelmo-host session.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace pelmo::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Runs a command line through the shell with its output discarded; throws on a non-zero exit.
void run_or_throw(const std::string& command);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);
std::string base64(const std::string& bytes);

struct KeyPair {
    std::filesystem::path secret_key;
    std::string public_base64;  // base64 of the public-key file, the configured form
};
KeyPair make_key_pair(const std::filesystem::path& dir, const std::string& name);

// base64 of the signature file minisign writes for `file` ("ED", or "Ed" when legacy).
std::string sign_file(const std::filesystem::path& file, const KeyPair& key, bool legacy = false);

// A CA and a server certificate for 127.0.0.1 signed by it, made with openssl.
struct TestCa {
    std::filesystem::path ca_cert;
    std::filesystem::path server_cert;
    std::filesystem::path server_key;
};
TestCa make_test_ca(const std::filesystem::path& dir);

// A port on 127.0.0.1 that nothing listens on (bound, then released).
int unused_port();

// A child process with pipes to its standard input and output, killed and reaped on destruction.
// Plain posix_spawn: GLib's worker thread would look racy to ThreadSanitizer in this process.
class Child {
public:
    using Env = std::vector<std::pair<std::string, std::string>>;
    Child(const std::vector<std::string>& argv, const Env& env, const std::vector<std::string>& unset = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void write_line(const std::string& line);
    std::string read_line();  // "" at end of output

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
};

class HttpsServer {
public:
    HttpsServer(const std::filesystem::path& root, const TestCa& ca);
    std::string url(const std::string& path) const;

private:
    Child child_;
    int port_ = 0;
};

// pelmo-host with the given options; SSL_CERT_FILE names the test CA, or is unset when ca_file is empty.
class Host {
public:
    Host(const std::vector<std::string>& options, const std::filesystem::path& ca_file);
    // Sends one command without arguments and waits for its answer line, as written.
    std::string call_raw(const std::string& command);
    nlohmann::json call(const std::string& command) { return nlohmann::json::parse(call_raw(command)); }

private:
    Child child_;
    int next_id_ = 1;
};

}  // namespace pelmo::test
