/*
 * Produces the material the updater tests run on by calling the minisign and openssl command lines
 * and reading back the files they write. Keys and signatures are returned as base64 of the whole
 * file, while certificates are passed on as paths. A CA from make_test_ca has to exist before an
 * HttpsServer is built from it, and its ca_cert goes to start_host so that the host accepts that
 * server. Failed commands and a server without a port throw, which ends the test during setup.
 */
#include "update_support.hpp"

#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace pelmo::test {

namespace fs = std::filesystem;

void run_or_throw(const std::string& command) {
    const std::string quiet = command + " </dev/null >/dev/null 2>&1";
    if (std::system(quiet.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

std::string base64(const std::string& bytes) {
    // The length libsodium reports includes the terminating NUL, so 3 bytes of input give 5 here
    // and 4 after the resize.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

// Single quotes keep blanks in a path from splitting the shell argument. The path itself must not
// contain a single quote.
static std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

KeyPair make_key_pair(const fs::path& dir, const std::string& name) {
    KeyPair pair{dir / (name + ".key"), ""};
    const fs::path pub = dir / (name + ".pub");
    // -W creates the key without a password, so neither this command nor a later signing waits for
    // input; -f overwrites existing files.
    run_or_throw("minisign -G -f -W -p " + quoted(pub) + " -s " + quoted(pair.secret_key));
    pair.public_base64 = base64(read_file(pub));
    return pair;
}

std::string sign_file(const fs::path& file, const KeyPair& key, bool legacy) {
    // Signing the same file again replaces this signature file, but strings returned earlier keep
    // their content.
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
    // Clients match an IP address in a URL against the subjectAltName, so the common name alone
    // would not do for 127.0.0.1.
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
    // sin_port is still 0, which lets the kernel choose a free port; getsockname then reads back
    // its number.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("cannot find a free port");
    ::close(fd);
    return ntohs(addr.sin_port);
}

HttpsServer::HttpsServer(const fs::path& root, const TestCa& ca)
    : server_("https_server.py", {root.string(), ca.server_cert.string(), ca.server_key.string()}) {
    if (server_.port() <= 0) throw std::runtime_error("the HTTPS server did not start");
}

std::string HttpsServer::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(server_.port()) + path;
}

std::unique_ptr<testing::HostSession> start_host(const std::vector<std::string>& options, const fs::path& ca_file) {
    // The third argument names variables to remove, so an SSL_CERT_FILE set in the test's own
    // environment does not reach the host.
    if (ca_file.empty()) return std::make_unique<testing::HostSession>(options, testing::Child::Env{},
                                                                       std::vector<std::string>{"SSL_CERT_FILE"});
    return std::make_unique<testing::HostSession>(options, testing::Child::Env{{"SSL_CERT_FILE", ca_file.string()}});
}

}  // namespace pelmo::test
