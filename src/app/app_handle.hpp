#pragma once
// The one interface through which the core reaches its shell (the window, pelmo-host or a test).
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/updater_port.hpp"
#include "utils/result.hpp"

namespace pelmo::app {

struct AppState;

// Network addresses the core talks to; built-in defaults, replaced by pelmo-host's test options.
struct ServiceEndpoints {
    std::string github_api;      // base of the release API, no trailing slash
    std::string ffmpeg_archive;  // address of the ffmpeg ZIP archive
    std::string update_endpoint; // the application's latest.json
    std::string update_pubkey;   // base64 of a minisign public-key file
    std::optional<std::filesystem::path> update_install_path;  // file an application update replaces
};

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // The folders as the shell's path service names them; the error is the service's own description.
    virtual Result<std::filesystem::path> data_dir() const = 0;
    virtual Result<std::filesystem::path> resources_dir() const = 0;

    // Sends an event with a compact JSON payload to the page. Callable from any thread; never fails.
    virtual void emit(std::string_view event, std::string payload_json) = 0;

    virtual std::string package_version() const = 0;
    virtual const ServiceEndpoints& endpoints() const = 0;

    // A fresh application updater built from endpoints(); the error describes why there is none.
    virtual Result<std::unique_ptr<AppUpdater>> updater() const {
        return make_error("this shell has no application updater");
    }

    // The shared state, registered once by the start-up hook; null before.
    void manage(std::shared_ptr<AppState> state) {
        std::lock_guard guard(state_mutex_);
        state_ = std::move(state);
    }
    std::shared_ptr<AppState> state() const {
        std::lock_guard guard(state_mutex_);
        return state_;
    }

private:
    mutable std::mutex state_mutex_;
    std::shared_ptr<AppState> state_;
};

}  // namespace pelmo::app
