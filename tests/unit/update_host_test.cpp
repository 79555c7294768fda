// check_app_update and install_app_update through pelmo-host against a loopback HTTPS server whose
// certificate comes from a test CA, with artifacts signed by minisign.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <memory>

#include "update_support.hpp"

namespace pelmo::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The two builds have the same length and differ only in the version they echo, so comparing file
// contents is enough to tell whether an install replaced the target.
constexpr const char* kOldBuild = "#!/bin/sh\necho 0.1.1\n";
constexpr const char* kNewBuild = "#!/bin/sh\necho 0.2.0\n";
// kUpToDate is a complete message. The three below end in a colon and a blank because the tests
// append the expected description to them.
const std::string kUpToDate = "Ứng dụng đã là bản mới nhất.";
const std::string kCannotInit = "Không thể khởi tạo cập nhật ứng dụng: ";
const std::string kCannotCheck = "Không thể kiểm tra cập nhật ứng dụng: ";
const std::string kCannotInstall = "Không thể cài đặt bản cập nhật ứng dụng: ";

// rfind with start position 0 can match only at the beginning, so a prefix that occurs later in
// the text does not count.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Fixture with a directory tree of its own for each test: www is served, signing holds the signed
// originals, install holds the target, and data and resources go to the host. Tests publish a
// manifest, start a host session on its address and compare the answers and the target file.
class UpdateHost : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root());
        fs::create_directories(dir_.path() / "data");
        fs::create_directories(dir_.path() / "resources");
        // The certificate files have to exist before the server below is constructed, because it
        // is given their paths.
        ca_ = make_test_ca(dir_.path());
        release_key_ = make_key_pair(dir_.path(), "release");
        other_key_ = make_key_pair(dir_.path(), "other");
        server_ = std::make_unique<HttpsServer>(root(), ca_);
        write_file(target(), kOldBuild);
        fs::permissions(target(), fs::perms(0755));
    }

    fs::path root() const { return dir_.path() / "www"; }
    // The target is the only file in its directory, which lets expect_target_untouched find
    // leftovers by counting entries.
    fs::path target() const { return dir_.path() / "install" / "pelmo"; }

    // Places a build under /<release>/ and answers its platform entry, signed by `signer`;
    // `flip_at` alters one byte after signing.
    json build_entry(const std::string& release, const KeyPair& signer, long flip_at = -1) {
        // Signing happens outside www, since sign_file leaves a .minisig beside its input. The
        // host can therefore learn the signature only from the manifest entry.
        const fs::path file = dir_.path() / "signing" / release / "pelmo";
        write_file(file, kNewBuild);
        const std::string signature = sign_file(file, signer);
        std::string served = kNewBuild;
        // The signature above already covers the unaltered bytes, so a flip breaks the match while
        // keeping the length. With flip_at 12 the 'h' of "echo" (0x68) is served as 'H' (0x48).
        // The index must stay below the 21 bytes of kNewBuild; -1 serves the build as signed.
        if (flip_at >= 0) served[flip_at] = static_cast<char>(served[flip_at] ^ 0x20);
        write_file(root() / release / "pelmo", served);
        // nlohmann::json turns a braced list of two-element lists that start with strings into an
        // object, so this is {"url": ..., "signature": ...} and not an array.
        return {{"url", server_->url("/" + release + "/pelmo")}, {"signature", signature}};
    }

    // Publishes /<release>/latest.json and answers its address.
    std::string publish(const std::string& release, const json& manifest) {
        // Publishing again under the same release name replaces the earlier manifest. Loops that
        // reuse a name rely on this and start a new session for each round.
        write_file(root() / release / "latest.json", manifest.dump());
        return server_->url("/" + release + "/latest.json");
    }

    // An empty pubkey selects the release key, so the cases can leave it blank. With trust_ca
    // false an empty path goes to start_host, which then runs the host without SSL_CERT_FILE.
    std::unique_ptr<testing::HostSession> host(const std::string& endpoint, const std::string& pubkey = "",
                                               bool trust_ca = true) {
        return start_host(
            std::vector<std::string>{"--data-dir", (dir_.path() / "data").string(), "--resource-dir",
                                     (dir_.path() / "resources").string(), "--update-endpoint", endpoint,
                                     "--update-pubkey", pubkey.empty() ? release_key_.public_base64 : pubkey,
                                     "--update-install-path", target().string()},
            trust_ca ? ca_.ca_cert : fs::path());
    }

    // Compares the content and also requires exactly one entry in the install directory, so a
    // temporary or backup file from an abandoned install fails the test too.
    void expect_target_untouched() {
        EXPECT_EQ(read_file(target()), kOldBuild);
        EXPECT_EQ(std::distance(fs::directory_iterator(target().parent_path()), fs::directory_iterator()), 1)
            << "something was left beside the target";
    }

    // Members are destroyed in reverse order of declaration, so server_ goes before the directory
    // it serves from. Keep dir_ first.
    TempDir dir_;
    TestCa ca_;
    KeyPair release_key_, other_key_;
    std::unique_ptr<HttpsServer> server_;
};

// The host reports 0.1.1 as its own version. None of these is newer: a leading v is dropped, a
// pre-release such as 0.1.1-rc.1 sorts before 0.1.1, and build metadata does not take part in the
// comparison.
TEST_F(UpdateHost, NoUpdateWhenTheManifestIsNotNewer) {
    for (const char* version : {"0.1.1", "v0.1.1", "0.1.0", "0.1.1-rc.1", "0.1.1+rebuild"}) {
        SCOPED_TRACE(version);
        // The entry is correctly signed, so the version alone can be the reason for turning the
        // update down.
        const std::string endpoint =
            publish("same", {{"version", version}, {"platforms", {{"linux-x86_64", build_entry("same", release_key_)}}}});
        auto session = host(endpoint);
        // call_raw compares the answer as text, which also fixes the order of the keys. The
        // version found in the manifest is not reported: latest stays null.
        EXPECT_EQ(session->call_raw("check_app_update"),
                  R"({"id":1,"ok":true,"value":{"configured":true,"current":"0.1.1","latest":null,)"
                  R"("update_available":false,"notes":null,"message":")" + kUpToDate + R"("}})");
        // The text that was a message in the check is an error here. The id is 2 because this is
        // the second call of the session; each version starts a new one.
        EXPECT_EQ(session->call_raw("install_app_update"), R"({"id":2,"ok":false,"error":")" + kUpToDate + R"("})");
        expect_target_untouched();
    }
}

TEST_F(UpdateHost, OffersANewerVersionWithOrWithoutNotes) {
    const json entry = build_entry("new", release_key_);
    const std::string with_notes = publish(
        "notes", {{"version", "v0.2.0"}, {"notes", "Bản sửa lỗi \"quan trọng\""}, {"pub_date", "2026-12-01T00:00:00Z"},
                  {"platforms", {{"linux-x86_64", entry}}}});
    // The answer gives the version without its leading v, and the quotation marks in the notes
    // come back escaped. The temporary session lives until the end of this statement, long enough
    // for the call.
    EXPECT_EQ(host(with_notes)->call_raw("check_app_update"),
              R"({"id":1,"ok":true,"value":{"configured":true,"current":"0.1.1","latest":"0.2.0",)"
              R"("update_available":true,"notes":"Bản sửa lỗi \"quan trọng\"","message":null}})");

    const std::string without_notes =
        publish("plain", {{"version", "0.1.2-beta.1"}, {"platforms", {{"linux-x86_64", entry}}}});
    // 0.1.2-beta.1 counts as newer than 0.1.1 because the patch number decides before the
    // pre-release part is looked at.
    EXPECT_EQ(host(without_notes)->call_raw("check_app_update"),
              R"({"id":1,"ok":true,"value":{"configured":true,"current":"0.1.1","latest":"0.1.2-beta.1",)"
              R"("update_available":true,"notes":null,"message":null}})");
    expect_target_untouched();
}

// A check that cannot be completed still answers ok, with the reason in message and no update
// offered, while install_app_update reports the reason as its error.
TEST_F(UpdateHost, AFailedCheckIsAnAnswerButFailsTheInstall) {
    const std::string unreachable = "https://127.0.0.1:" + std::to_string(unused_port()) + "/latest.json";
    const std::string missing = server_->url("/nowhere/latest.json");
    const std::string broken = server_->url("/broken/latest.json");
    write_file(root() / "broken" / "latest.json", R"({"version":"0.2.0"})");
    // This manifest is well formed, so in the case that uses it the missing trust in the CA is
    // what makes the check fail.
    const std::string good = publish("good", {{"version", "0.2.0"}, {"platforms", json::object()}});

    struct Case {
        std::string endpoint;
        bool trust_ca;
        std::string description;  // the expected description; empty: any
    };
    const Case cases[] = {
        {unreachable, true, ""},
        {missing, true, "the update server answered 404 Not Found for " + missing},
        {broken, true, "invalid update manifest: missing field `platforms`"},
        {good, false, ""},  // the test CA is not trusted without SSL_CERT_FILE
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.endpoint);
        auto session = host(c.endpoint, "", c.trust_ca);
        const json check = session->call("check_app_update");
        // ASSERT stops the test here, since the lines below read fields of a value that exists
        // only in a successful answer.
        ASSERT_TRUE(check["ok"]) << check.dump();
        const json& info = check["value"];
        EXPECT_EQ(info["configured"], true);
        EXPECT_EQ(info["current"], "0.1.1");
        EXPECT_TRUE(info["latest"].is_null());
        EXPECT_EQ(info["update_available"], false);
        EXPECT_TRUE(info["notes"].is_null());
        const std::string message = info["message"];
        EXPECT_TRUE(starts_with(message, kCannotCheck)) << message;
        // Connection and certificate failures have no fixed wording here, so for them the message
        // only has to name the endpoint.
        if (!c.description.empty()) EXPECT_EQ(message, kCannotCheck + c.description);
        else EXPECT_NE(message.find(c.endpoint), std::string::npos) << message;

        const json install = session->call("install_app_update");
        EXPECT_EQ(install["ok"], false);
        // A missing error field becomes an empty string, which fails the comparisons below instead
        // of throwing.
        const std::string error = install.value("error", "");
        // Where the description is fixed, the install has to repeat the message of the check
        // exactly, prefix included.
        if (!c.description.empty()) EXPECT_EQ(error, message);
        else EXPECT_TRUE(starts_with(error, kCannotCheck) && error.find(c.endpoint) != std::string::npos) << error;
        expect_target_untouched();
    }
}

// Configuration errors differ from a failed check: both commands answer ok false, with the
// kCannotInit prefix.
TEST_F(UpdateHost, RefusesAnUnsafeOrUnusableConfiguration) {
    // Nothing listens on this port, so an answer that names the scheme shows that the address was
    // refused for its form and not after a failed connection.
    const std::string plain = "http://127.0.0.1:" + std::to_string(unused_port()) + "/latest.json";
    const std::string https = publish("cfg", {{"version", "0.2.0"}, {"platforms", json::object()}});
    // Valid base64 with the two lines of a key file, but the key line decodes to just 3 bytes.
    const std::string bad_key = base64("untrusted comment: x\nAAAA\n");
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {plain, "", "the update endpoint must use HTTPS: " + plain},
        {"ftp://127.0.0.1/latest.json", "", "the update endpoint must use HTTPS: ftp://127.0.0.1/latest.json"},
        {https, bad_key, "invalid update public key: the public key line is malformed"},
    };
    for (const auto& [endpoint, key, description] : cases) {
        SCOPED_TRACE(endpoint);
        auto session = host(endpoint, key);
        for (const char* command : {"check_app_update", "install_app_update"}) {
            const json answer = session->call(command);
            EXPECT_EQ(answer["ok"], false);
            EXPECT_EQ(answer["error"], kCannotInit + description);
        }
        expect_target_untouched();
    }
}

// In each case the check still offers version 0.2.0, because it does not judge the build itself.
// The install has to refuse and leave the target as it was.
TEST_F(UpdateHost, NothingUnverifiedIsInstalled) {
    json bad_signature = build_entry("malformed", release_key_);
    bad_signature["signature"] = base64("untrusted comment: x\n");
    json plain_download = build_entry("plain", release_key_);
    plain_download["url"] = "http://127.0.0.1:" + std::to_string(unused_port()) + "/plain/pelmo";
    // The entry is built and signed normally and the file removed afterwards, so the manifest
    // looks complete and the download is what fails.
    json gone = build_entry("gone", release_key_);
    fs::remove(root() / "gone" / "pelmo");

    // The initializer publishes the builds of all cases before the loop starts, each under its own
    // release name, so they do not overwrite one another.
    const std::vector<std::tuple<std::string, json, std::string>> cases = {
        {"another key", {{"linux-x86_64", build_entry("other", other_key_)}}, "the signature was made with another key"},
        {"flipped byte", {{"linux-x86_64", build_entry("flipped", release_key_, 12)}},
         "the signature does not match the downloaded file"},
        {"no entry for this platform", {{"darwin-aarch64", build_entry("mac", release_key_)}},
         "version 0.2.0 has no build for linux-x86_64"},
        {"malformed signature", {{"linux-x86_64", bad_signature}}, "the signature is not a minisign signature file"},
        {"plain download", {{"linux-x86_64", plain_download}},
         "the update download address must use HTTPS: " + plain_download["url"].get<std::string>()},
        {"missing artifact", {{"linux-x86_64", gone}}, "the update server answered 404 Not Found for "},
    };
    for (const auto& [name, platforms, description] : cases) {
        SCOPED_TRACE(name);
        auto session = host(publish("case", {{"version", "0.2.0"}, {"platforms", platforms}}));
        const json check = session->call("check_app_update");
        EXPECT_EQ(check["value"]["update_available"], true) << check.dump();
        const json install = session->call("install_app_update");
        EXPECT_EQ(install["ok"], false);
        const std::string error = install.value("error", "");
        // The descriptions are only beginnings: the other-key error goes on with key ids, and the
        // 404 error with the address.
        EXPECT_TRUE(starts_with(error, kCannotInstall + description)) << error;
        expect_target_untouched();
    }
}

TEST_F(UpdateHost, InstallsAVerifiedBuildOverTheTargetAndKeepsRunning) {
    // The darwin entry is signed with the other key. The install succeeds all the same, which
    // shows that only the entry for linux-x86_64 counts.
    auto session = host(publish("release", {{"version", "v0.2.0"},
                                            {"platforms", {{"linux-x86_64", build_entry("release", release_key_)},
                                                           {"darwin-aarch64", build_entry("mac", other_key_)}}}}));
    EXPECT_EQ(session->call_raw("install_app_update"), R"({"id":1,"ok":true,"value":"0.2.0"})");
    EXPECT_EQ(read_file(target()), kNewBuild);
    // umask can be read only by setting it, so it is set to 0 for a moment and put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // The new file gets mode 0755 less the umask: 022 leaves 0755, while 027 would leave 0750.
    EXPECT_EQ(fs::status(target()).permissions(), fs::perms(0755 & ~mask));
    EXPECT_EQ(std::distance(fs::directory_iterator(target().parent_path()), fs::directory_iterator()), 1);

    // The running process goes on with its own version.
    const json after = session->call("check_app_update");
    // The version belongs to the running process and not to the file on disk, so the same update
    // is offered again until a restart.
    EXPECT_EQ(after["value"]["current"], "0.1.1");
    EXPECT_EQ(after["value"]["latest"], "0.2.0");
}

}  // namespace
}  // namespace pelmo::test
