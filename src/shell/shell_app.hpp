/*
 * Keeps the options, the sink and the endpoints worked out from them in one object; no method
 * changes them after construction, so endpoints() and updater() agree for as long as the object
 * lives.
 */
#pragma once
// The AppHandle every shell shares: folders from the platform (or test overrides), built-in
// endpoints, and events handed to a shell-specific sink.
#include <functional>
#include <optional>

#include "app/app_handle.hpp"

namespace pelmo::shell {

struct ShellOptions {
    std::optional<std::filesystem::path> data_dir;
    std::optional<std::filesystem::path> resource_dir;
    std::optional<std::string> github_api;
    std::optional<std::string> ffmpeg_archive;
    std::optional<std::string> update_endpoint;
    std::optional<std::string> update_pubkey;
    std::optional<std::filesystem::path> update_install_path;
    // ShellApp does not read this itself; a shell can reach it through options().
    std::optional<std::filesystem::path> pick_folder;
};

using EventSink = std::function<void(std::string_view event, std::string payload_json)>;

class ShellApp final : public app::AppHandle {
public:
    ShellApp(ShellOptions options, EventSink sink);

    Result<std::filesystem::path> data_dir() const override;
    Result<std::filesystem::path> resources_dir() const override;
    void emit(std::string_view event, std::string payload_json) override;
    std::string package_version() const override;
    // The reference points into this object and must not outlive it.
    const app::ServiceEndpoints& endpoints() const override { return endpoints_; }
    Result<std::unique_ptr<app::AppUpdater>> updater() const override;

    const ShellOptions& options() const { return options_; }

private:
    ShellOptions options_;
    // May be empty; emit() tests it before each call.
    EventSink sink_;
    app::ServiceEndpoints endpoints_;
};

}  // namespace pelmo::shell
