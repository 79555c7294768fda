#pragma once
// The shell operations we serve, registered plugin by plugin, and the gate every bridge call passes.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/bridge_protocol.hpp"
#include "shell/event_subscriptions.hpp"
#include "shell/grants_check.hpp"

namespace pelmo::shell {

// Shows a folder picker titled `title`; answers the chosen folder or nothing when cancelled.
// The answer may come later, on the main thread.
using FolderPicker =
    std::function<void(std::string title, std::function<void(std::optional<std::filesystem::path>)> done)>;

struct ShellServices {
    FolderPicker pick_folder;
    std::shared_ptr<EventSubscriptions> subscriptions;
};

class PluginRegistry {
public:
    using Handler = std::function<void(const Request&, app::Reply)>;

    void add_role(std::string role) { roles_.push_back(std::move(role)); }
    void serve(std::string full_name, Handler handler);
    const std::vector<std::string>& roles() const { return roles_; }

    // Serves a registered name; false for any other.
    ShellOperations operations() const;

private:
    std::vector<std::string> roles_;
    std::shared_ptr<std::vector<std::pair<std::string, Handler>>> handlers_ =
        std::make_shared<std::vector<std::pair<std::string, Handler>>>();
};

// Native dialogs, file-system access, URL opener, system-shell opener, application updater, in this
// order; the shell's own app and event areas first. Of the plugins only the dialog serves the page
// (the others are granted as data; the updater works for the back end only).
PluginRegistry register_plugins(ShellServices services);

// Refused calls answer "Command {} not allowed by ACL" and run nothing; the rest are routed.
void handle_call(app::AppHandle& app, const CallSite& site, const Request& request, const ShellOperations& served,
                 app::Reply reply);

}  // namespace pelmo::shell
