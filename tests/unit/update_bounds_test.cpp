// The application updater reads within bounds: a manifest is held to 8 MiB, an artifact goes to its
// file as it arrives (1 GiB at most) and is verified from there, through pelmo-host over HTTPS.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "tools_support.hpp"
#include "update_support.hpp"

namespace pelmo::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// 256 MiB counted in KiB (262144), raised by a factor for sanitizer builds. Without that factor it
// lies far above the 8 MiB manifest limit and far below the 1 GiB artifact limit, so an artifact
// gathered in memory would pass it before its own limit is reached.
constexpr long kPeakLimitKib = 256 * 1024 * testing::kSanitizedMemoryFactor;
constexpr const char* kOldBuild = "#!/bin/sh\necho 0.1.1\n";

class UpdateBounds : public ::testing::Test {
protected:
    // Order matters: the server needs the certificate made by make_test_ca, and the key pair has
    // to exist before host() passes its public half on.
    void SetUp() override {
        fs::create_directories(dir_.path() / "data");
        fs::create_directories(dir_.path() / "resources");
        fs::create_directories(target().parent_path());
        ca_ = make_test_ca(dir_.path());
        key_ = make_key_pair(dir_.path(), "release");
        server_.emplace(dir_.path(), tools_test::Tls{ca_.server_cert, ca_.server_key});
        write_file(target(), kOldBuild);
        fs::permissions(target(), fs::perms(0755));
    }

    fs::path target() const { return dir_.path() / "install" / "pelmo"; }

    // Each call starts a process of its own on the same data folder and target. It reads the
    // manifest at the given path, while ca_cert lets it accept the fixture's certificate.
    std::unique_ptr<testing::HostSession> host(const std::string& manifest = "/latest.json") {
        return start_host({"--data-dir", (dir_.path() / "data").string(), "--resource-dir",
                           (dir_.path() / "resources").string(), "--update-endpoint", server_->base() + manifest,
                           "--update-pubkey", key_.public_base64, "--update-install-path", target().string()},
                          ca_.ca_cert);
    }

    // A manifest offering 0.2.0 whose artifact is /pelmo, signed as `signed_file` is.
    json manifest_for(const fs::path& signed_file, bool legacy = false) {
        // The signature is made over signed_file, while /pelmo serves whatever the test routes
        // there; the two agree only if the test gives them the same file.
        const json entry = {{"url", server_->base() + "/pelmo"}, {"signature", sign_file(signed_file, key_, legacy)}};
        return {{"body", json{{"version", "0.2.0"}, {"platforms", {{"linux-x86_64", entry}}}}.dump()}};
    }

    // The answer of `cmd`, within two minutes and before the host's peak passes the limit.
    std::optional<json> call_watching_peak(testing::HostSession& session, const std::string& cmd) {
        const auto [answer, peak] = session.wait_watching_peak(session.send(cmd), std::chrono::seconds(120), kPeakLimitKib);
        // A reading of 0 would slip under the limit with nothing measured.
        EXPECT_GT(peak, 0);
        EXPECT_LT(peak, kPeakLimitKib) << "peak resident memory of pelmo-host in KiB";
        if (!answer) return std::nullopt;
        return json::parse(*answer);
    }

    // Counts the target itself, so 1 means that no temporary file or backup was left.
    std::size_t entries_beside_target() const {
        return std::distance(fs::directory_iterator(target().parent_path()), fs::directory_iterator());
    }

    // The folder comes first, so it outlives the server that works in it; the server is optional
    // because its certificate is made only in SetUp.
    TempDir dir_;
    TestCa ca_;
    KeyPair key_;
    std::optional<tools_test::HttpServer> server_;
};

TEST_F(UpdateBounds, EndlessAnswersAreRefusedInBoundedMemory) {
    // Only signed, never served: the manifest needs a signature, but the endless body is refused
    // for its size and not for a mismatch.
    const fs::path small = dir_.path() / "small";
    write_file(small, "#!/bin/sh\necho 0.2.0\n");
    {
        SCOPED_TRACE("endless manifest");
        server_->set_routes({{"/latest.json", {{"endless", true}}}});
        auto session = host();
        // The check carries its failure text in value.message, the install in error beside ok
        // false. The limit in the text, 8388608, is 8 * 1024 * 1024.
        const auto check = call_watching_peak(*session, "check_app_update");
        ASSERT_TRUE(check) << "no answer within 120 s or before the peak passed the limit";
        EXPECT_EQ((*check)["value"]["message"],
                  "Không thể kiểm tra cập nhật ứng dụng: the response body is over the limit of 8388608 bytes");
    }
    {
        SCOPED_TRACE("endless artifact");
        server_->set_routes({{"/latest.json", manifest_for(small)}, {"/pelmo", {{"endless", true}}}});
        auto session = host();
        const auto install = call_watching_peak(*session, "install_app_update");
        ASSERT_TRUE(install) << "no answer within 120 s or before the peak passed the limit";
        EXPECT_EQ((*install)["ok"], false);
        EXPECT_EQ((*install)["error"],
                  "Không thể cài đặt bản cập nhật ứng dụng: the response body is over the limit of 1073741824 bytes");
        EXPECT_EQ(read_file(target()), kOldBuild);
        EXPECT_EQ(entries_beside_target(), 1u) << "something was left beside the target";
    }
}

// Empty compressed blocks come fast on the wire and decode to nothing: the stall rule counts what
// they decode to, so a manifest and an artifact sent that way fail like a trickle. Both at once.
TEST_F(UpdateBounds, AnAnswerThatDecodesToNothingStalls) {
    const fs::path small = dir_.path() / "small";
    write_file(small, "#!/bin/sh\necho 0.2.0\n");
    const json empty = {{"gzip_empty", true}};
    server_->set_routes({{"/latest.json", manifest_for(small)}, {"/empty.json", empty}, {"/pelmo", empty}});
    // One deadline for both. The sessions stall side by side, so their 60-second windows overlap
    // and fit in 120 seconds; one after the other they would need all of it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    auto checking = host("/empty.json");
    auto installing = host();
    const int check = checking->send("check_app_update");
    const int install = installing->send("install_app_update");
    const auto answer = [&until](testing::HostSession& session, int id) -> std::optional<json> {
        auto line = session.wait_raw_until(id, until);
        if (!line) return std::nullopt;
        return json::parse(*line);
    };
    const auto checked = answer(*checking, check);
    ASSERT_TRUE(checked) << "check_app_update: no answer within 120 s";
    EXPECT_EQ((*checked)["value"]["message"], "Không thể kiểm tra cập nhật ứng dụng: " + tools_test::kStallFailure);
    const auto installed = answer(*installing, install);
    ASSERT_TRUE(installed) << "install_app_update: no answer within 120 s";
    EXPECT_EQ((*installed)["ok"], false);
    EXPECT_EQ((*installed)["error"], "Không thể cài đặt bản cập nhật ứng dụng: " + tools_test::kStallFailure);
    EXPECT_EQ(read_file(target()), kOldBuild);
    EXPECT_EQ(entries_beside_target(), 1u) << "something was left beside the target";
}

// A large build installs without being held in memory; the legacy signature, made over the whole
// file, is checked from the file.
TEST_F(UpdateBounds, LargeSignedBuildsInstall) {
    struct Case {
        const char* name;
        std::size_t size;
        bool legacy;
    };
    const Case cases[] = {{"200 MiB, prehashed", std::size_t{200} << 20, false}, {"1 MiB, legacy", std::size_t{1} << 20, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the old build back, since the row before has installed 0.2.0 here.
        write_file(target(), kOldBuild);
        const fs::path build = dir_.path() / "build";
        std::string content = "#!/bin/sh\necho 0.2.0\nexit 0\n";
        // `exit 0` ends the script before the padding of `#`, so the file stays runnable at its
        // full size. 200 << 20 is 209715200 bytes, under the 1 GiB limit.
        content.resize(c.size, '#');
        write_file(build, content);
        server_->set_routes({{"/latest.json", manifest_for(build, c.legacy)}, {"/pelmo", {{"body_file", build.string()}}}});
        auto session = host();
        const auto install = call_watching_peak(*session, "install_app_update");
        ASSERT_TRUE(install) << "no answer within 120 s or before the peak passed the limit";
        // The id is 1 because the host is new and this is its first request.
        EXPECT_EQ(install->dump(), R"({"id":1,"ok":true,"value":"0.2.0"})");
        // EXPECT_EQ would print both strings on a mismatch, up to 200 MiB each.
        EXPECT_TRUE(read_file(target()) == content) << "the installed file differs from the build";
        EXPECT_EQ(entries_beside_target(), 1u);
    }
}

}  // namespace
}  // namespace pelmo::test
