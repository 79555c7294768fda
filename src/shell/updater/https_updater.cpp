/*
 * Finds and installs updates in two separate calls. check() fetches the manifest, compares
 * versions and returns an offer; download_and_install() takes such an offer, streams its artifact
 * into an Artifact and lets that verify and install the file. The signature has to be parsed
 * before the download starts, because its form decides whether the pieces are hashed as they
 * arrive. make_updater parses the key and the running version up front, so an HttpsUpdater exists
 * only with both in usable form.
 */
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
#include "utils/scratch_file.hpp"
#include "utils/temp_file.hpp"

namespace pelmo::shell::updater {
namespace {

// Fetches one address over HTTPS; a status outside 2xx is a failure naming it. Without a sink in
// `options` the body is answered.
Result<std::string> fetch(const std::string& url, http::Options options) {
    const std::vector<http::Header> headers = {
        {"User-Agent", std::string(config::kProductName) + "/" + config::kVersion}};
    // Set on this function's own copy of the options, so it holds whatever the caller passed.
    options.https_only = true;
    auto response = http::get(url, headers, options);
    if (!response) return make_error(response.error());
    // Getting a response is not yet success: a 404 has a status and a body too, and is turned into
    // an error here.
    if (!response->success())
        return make_error("the update server answered " + http::status_text(response->status) + " for " + url);
    return std::move(response->body);
}

// The artifact as it arrives: written to a file without a name in the temporary folder (nothing
// of it outlives the process, however it ends) and, for a prehashed signature, hashed on the way.
// It is never held in memory, and reaches the target's folder only once verified.
class Artifact {
public:
    // `hashed` must follow the signature's prehashed flag: a digest offered for a legacy signature
    // is refused by verify_digest.
    Artifact(std::filesystem::path target, bool hashed) : target_(std::move(target)) {
        if (hashed) hasher_.emplace();
    }

    Status take(std::string_view piece) {
        if (auto opened = open(); !opened) return opened;
        if (auto written = file_->write(piece); !written)
            return make_error("cannot write the download to a temporary file: " + written.error());
        // Hashed only after the write succeeded, so the digest covers the same pieces, in the same
        // order, as the file that install() copies out.
        if (hasher_) hasher_->update(piece);
        return ok_status();
    }

    // Checks the file against the signature; only then is it copied beside the target and renamed
    // over it.
    Status install(const PublicKey& key, const Signature& signature) {
        // With an empty body take() never ran and file_ is still unset, though the steps below
        // dereference it. The signature is then checked over zero bytes.
        if (auto opened = open(); !opened) return opened;  // an empty body
        if (hasher_) {
            // finish() closes the hash state, so install() is meant to run once per Artifact.
            if (auto verified = verify_digest(key, signature, hasher_->finish()); !verified) return verified;
        } else {
            // The legacy form signs the whole file: its pages are read from the disk, not the heap.
            auto mapped = file_->view();
            if (!mapped) return make_error("cannot read the download back: " + mapped.error());
            if (auto verified = verify(key, signature, *mapped); !verified) return verified;
        }
        // A rename cannot cross file systems, and the download may lie on another one than the
        // target, hence the second copy in the target's folder. The mode has the execute bits
        // because the target is a program.
        auto out = files::TempFile::create(target_, 0755, files::ModeRule::less_umask);
        if (!out) return make_error(cannot_replace(out.error()));
        auto copied = file_->read_back([&out](std::string_view piece) { return out->write(piece); });
        // Commit is skipped when the copy failed, so a partial copy is not renamed over the
        // target. `copied` carries the first failure of the two steps.
        if (copied) copied = out->commit();
        if (!copied) return make_error(cannot_replace(copied.error()));
        return ok_status();
    }

private:
    std::string cannot_replace(const std::string& why) const {
        return "cannot replace " + paths::to_text(target_) + ": " + why;
    }

    // May be called repeatedly: take() calls it for every piece, and only the first successful
    // call creates the file.
    Status open() {
        if (file_) return ok_status();
        auto made = files::ScratchFile::create();
        if (!made) return make_error("cannot create a temporary file for the download: " + made.error());
        file_.emplace(std::move(*made));
        return ok_status();
    }

    std::filesystem::path target_;
    // Set only for a prehashed signature; its presence is also what install() uses to choose
    // between digest and whole-file verification.
    std::optional<FileHasher> hasher_;
    std::optional<files::ScratchFile> file_;
};

// Neither call changes the members, so the offer handed from check() to download_and_install() is
// the only link between them.
class HttpsUpdater final : public app::AppUpdater {
public:
    HttpsUpdater(app::ServiceEndpoints endpoints, PublicKey key, SemVer current)
        : endpoints_(std::move(endpoints)), key_(key), current_(std::move(current)) {}

    Result<std::optional<app::OfferedUpdate>> check() override {
        http::Options options;
        // The manifest is collected in memory, so its size gets a limit; the artifact goes through
        // a sink instead.
        options.max_body = http::kMaxJsonBody;
        auto body = fetch(endpoints_.update_endpoint, options);
        if (!body) return make_error(body.error());
        auto manifest = parse_manifest(*body);
        if (!manifest) return make_error(manifest.error());
        auto offered = parse_semver(manifest->version);
        if (!offered) return make_error("invalid update manifest: " + offered.error());
        // No update is a success with an empty optional, not an error. With 1.4.0 running, an
        // offered 1.4.0 or 1.3.9 gives nothing, while 1.4.1 goes on.
        if (*offered <= current_) return std::optional<app::OfferedUpdate>();

        app::OfferedUpdate update{offered->to_string(), manifest->notes, std::nullopt};
        // A newer version without a build for this platform is still offered, with no artifact;
        // download_and_install() then reports the missing build.
        if (const auto entry = manifest->platforms.find(kPlatformKey); entry != manifest->platforms.end())
            update.artifact = entry->second;
        return std::optional<app::OfferedUpdate>(std::move(update));
    }

    Status download_and_install(const app::OfferedUpdate& update, const app::ChunkCallback& on_chunk,
                                const app::FinishCallback& on_finish) override {
        if (!update.artifact)
            return make_error("version " + update.version + " has no build for " + kPlatformKey);
        const app::UpdateArtifact& artifact = *update.artifact;
        // Tested before any request is made, so the error can name the address from the manifest.
        if (!http::is_https(artifact.url)) return make_error("the update download address must use HTTPS: " + artifact.url);
        // A malformed signature fails here, before anything is downloaded.
        auto signature = parse_signature(artifact.signature);
        if (!signature) return make_error(signature.error());

        // Resolved before the download too, so an unknown target does not cost a transfer.
        auto target = paths::update_target(endpoints_);
        if (!target) return make_error(target.error());

        Artifact artifact_file(*target, signature->prehashed);
        http::Options options;
        options.on_chunk = on_chunk;
        // The sink refers to the local artifact_file, which outlives the fetch because fetch
        // returns only with the finished response.
        options.sink = [&artifact_file](std::string_view piece) { return artifact_file.take(piece); };
        if (auto fetched = fetch(artifact.url, options); !fetched) return make_error(fetched.error());
        // Marks the end of the transfer, not of the update: verification and replacement follow
        // and can still fail.
        if (on_finish) on_finish();
        return artifact_file.install(key_, *signature);
    }

private:
    app::ServiceEndpoints endpoints_;
    PublicKey key_;
    SemVer current_;
};

}  // namespace

Result<std::unique_ptr<app::AppUpdater>> make_updater(const app::ServiceEndpoints& endpoints,
                                                      const std::string& current_version) {
    if (!http::is_https(endpoints.update_endpoint))
        return make_error("the update endpoint must use HTTPS: " + endpoints.update_endpoint);
    // Has its own message because an empty text would otherwise be reported as a malformed key
    // file.
    if (endpoints.update_pubkey.empty()) return make_error("no update public key is configured");
    auto key = parse_public_key(endpoints.update_pubkey);
    if (!key) return make_error("invalid update public key: " + key.error());
    auto current = parse_semver(current_version);
    if (!current) return make_error("the running version: " + current.error());
    return std::unique_ptr<app::AppUpdater>(new HttpsUpdater(endpoints, *key, std::move(*current)));
}

}  // namespace pelmo::shell::updater
