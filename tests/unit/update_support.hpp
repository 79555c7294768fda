#pragma once
// Test helpers for the application updater: minisign key pairs and signatures
// made by Debian's minisign, a test CA and a loopback HTTPS server, and a pelmo-host session trusting it.
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support_host.hpp"
#include "support_process.hpp"
#include "test_support.hpp"

namespace pelmo::test {

using ::pelmo::testing::read_file;
using ::pelmo::testing::TempDir;
using ::pelmo::testing::write_file;

// Runs a command line through the shell with its output discarded; throws on a non-zero exit.
void run_or_throw(const std::string& command);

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

class HttpsServer {
public:
    HttpsServer(const std::filesystem::path& root, const TestCa& ca);
    std::string url(const std::string& path) const;

private:
    ::pelmo::testing::FixtureServer server_;
};

// pelmo-host with the given options; SSL_CERT_FILE names the test CA, or is unset when ca_file is empty.
std::unique_ptr<::pelmo::testing::HostSession> start_host(const std::vector<std::string>& options,
                                                          const std::filesystem::path& ca_file);

}  // namespace pelmo::test
