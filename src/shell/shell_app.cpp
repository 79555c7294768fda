/*
 * Settles the endpoints once, in the constructor, while the two folders are looked up in the
 * options on each call, with the platform's folders as fallback.
 */
#include "shell/shell_app.hpp"

#include "config/app_config.hpp"
#include "shell/updater/https_updater.hpp"
#include "utils/paths.hpp"

namespace pelmo::shell {

ShellApp::ShellApp(ShellOptions options, EventSink sink) : options_(std::move(options)), sink_(std::move(sink)) {
    // value_or falls back only when the option is absent. An empty string given as update_pubkey
    // is kept, and make_updater then refuses it.
    endpoints_.github_api = options_.github_api.value_or(config::kGithubApi);
    endpoints_.ffmpeg_archive = options_.ffmpeg_archive.value_or(config::kFfmpegArchive);
    endpoints_.update_endpoint = options_.update_endpoint.value_or(config::kUpdateEndpoint);
    endpoints_.update_pubkey = options_.update_pubkey.value_or(config::kUpdatePubkey);
    endpoints_.update_install_path = options_.update_install_path;
}

Result<std::filesystem::path> ShellApp::data_dir() const {
    if (options_.data_dir) return *options_.data_dir;
    return paths::platform_data_dir();
}

Result<std::filesystem::path> ShellApp::resources_dir() const {
    if (options_.resource_dir) return *options_.resource_dir;
    return paths::executable_dir();
}

void ShellApp::emit(std::string_view event, std::string payload_json) {
    // Calling an empty std::function throws, so a shell without a sink drops its events here.
    if (sink_) sink_(event, std::move(payload_json));
}

std::string ShellApp::package_version() const { return config::kVersion; }

Result<std::unique_ptr<app::AppUpdater>> ShellApp::updater() const {
    // The key and version are parsed anew on each call, so a bad endpoint or key shows up here and
    // not at construction.
    return updater::make_updater(endpoints_, package_version());
}

}  // namespace pelmo::shell
