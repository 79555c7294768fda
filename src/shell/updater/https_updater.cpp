#include "shell/updater/https_updater.hpp"

#include <filesystem>
#include <optional>

#include "config/app_config.hpp"
#include "shell/updater/manifest.hpp"
#include "shell/updater/minisign.hpp"
#include "shell/updater/semver.hpp"
#include "utils/files.hpp"
#include "utils/http.hpp"
#include "utils/paths.hpp"

namespace pelmo::shell::updater {
namespace {

// Fetches one address over HTTPS; a status outside 2xx is a failure naming it.
Result<std::string> fetch(const std::string& url, const http::Options& options) {
    const std::vector<http::Header> headers = {
        {"User-Agent", std::string(config::kProductName) + "/" + config::kVersion}};
    auto response = http::get(url, headers, options);
    if (!response) return make_error(response.error());
    if (!response->success())
        return make_error("the update server answered " + http::status_text(response->status) + " for " + url);
    return std::move(response->body);
}

class HttpsUpdater final : public app::AppUpdater {
public:
    HttpsUpdater(std::string endpoint, PublicKey key, SemVer current, std::optional<std::filesystem::path> target)
        : endpoint_(std::move(endpoint)), key_(key), current_(std::move(current)), target_(std::move(target)) {}

    Result<std::optional<app::OfferedUpdate>> check() override {
        http::Options options;
        options.https_only = true;
        auto body = fetch(endpoint_, options);
        if (!body) return make_error(body.error());
        auto manifest = parse_manifest(*body);
        if (!manifest) return make_error(manifest.error());
        auto offered = parse_semver(manifest->version);
        if (!offered) return make_error("invalid update manifest: " + offered.error());
        if (*offered <= current_) return std::optional<app::OfferedUpdate>();

        app::OfferedUpdate update{offered->to_string(), manifest->notes, std::nullopt};
        if (const auto entry = manifest->platforms.find(kPlatformKey); entry != manifest->platforms.end())
            update.artifact = entry->second;
        return std::optional<app::OfferedUpdate>(std::move(update));
    }

    Status download_and_install(const app::OfferedUpdate& update, const app::ChunkCallback& on_chunk,
                                const app::FinishCallback& on_finish) override {
        if (!update.artifact)
            return make_error("version " + update.version + " has no build for " + kPlatformKey);
        const app::UpdateArtifact& artifact = *update.artifact;
        if (!http::is_https(artifact.url)) return make_error("the update download address must use HTTPS: " + artifact.url);
        auto signature = parse_signature(artifact.signature);
        if (!signature) return make_error(signature.error());

        http::Options options;
        options.https_only = true;
        options.on_chunk = on_chunk;
        auto bytes = fetch(artifact.url, options);
        if (!bytes) return make_error(bytes.error());
        if (on_finish) on_finish();

        if (auto verified = verify(key_, *signature, *bytes); !verified) return verified;

        auto target = target_ ? Result<std::filesystem::path>(*target_) : paths::executable_path();
        if (!target) return make_error(target.error());
        if (auto written = files::replace_file(*target, *bytes, 0755, files::ModeRule::less_umask); !written)
            return make_error("cannot replace " + paths::to_text(*target) + ": " + written.error());
        return ok_status();
    }

private:
    std::string endpoint_;
    PublicKey key_;
    SemVer current_;
    std::optional<std::filesystem::path> target_;
};

}  // namespace

Result<std::unique_ptr<app::AppUpdater>> make_updater(const app::ServiceEndpoints& endpoints,
                                                      const std::string& current_version) {
    if (!http::is_https(endpoints.update_endpoint))
        return make_error("the update endpoint must use HTTPS: " + endpoints.update_endpoint);
    if (endpoints.update_pubkey.empty()) return make_error("no update public key is configured");
    auto key = parse_public_key(endpoints.update_pubkey);
    if (!key) return make_error("invalid update public key: " + key.error());
    auto current = parse_semver(current_version);
    if (!current) return make_error("the running version: " + current.error());
    return std::unique_ptr<app::AppUpdater>(
        new HttpsUpdater(endpoints.update_endpoint, *key, std::move(*current), endpoints.update_install_path));
}

}  // namespace pelmo::shell::updater
