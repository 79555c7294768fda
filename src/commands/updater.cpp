/*
 * Checks for and installs a new version of the application through the shell's updater. Each
 * command asks for the offer afresh and keeps none, so an install takes what is offered at that
 * moment, not what an earlier check showed. A failed check is an ordinary answer with a message in
 * check_app_update, but an error in install_app_update.
 */
#include <optional>
#include <string>

#include "commands/commands.hpp"
#include "utils/json_writer.hpp"

namespace pelmo::commands {
namespace {

constexpr const char* kUpToDate = "Ứng dụng đã là bản mới nhất.";

// The answer of check_app_update.
struct AppUpdateInfo {
    bool configured = true;
    std::string current;
    // Set together with `notes` only when an update is offered; otherwise `message` says why there
    // is none.
    std::optional<std::string> latest;
    bool update_available = false;
    std::optional<std::string> notes;
    std::optional<std::string> message;

    std::string serialize() const {
        return json::ObjectWriter()
            .boolean("configured", configured)
            .text("current", current)
            .opt_text("latest", latest)
            .boolean("update_available", update_available)
            .opt_text("notes", notes)
            .opt_text("message", message)
            .finish();
    }
};

Error cannot_initialise(const std::string& why) { return make_error("Không thể khởi tạo cập nhật ứng dụng: " + why); }
// Plain text rather than an Error, since one caller shows it as a message and the other wraps it.
std::string cannot_check(const std::string& why) { return "Không thể kiểm tra cập nhật ứng dụng: " + why; }

}  // namespace

JsonResult check_app_update(app::AppHandle& app) {
    AppUpdateInfo info;
    info.current = app.package_version();
    auto updater = app.updater();
    if (!updater) return cannot_initialise(updater.error());

    auto offered = (*updater)->check();
    // The outer result tells whether the check worked, the inner optional whether it found a newer
    // version.
    if (!offered) {
        info.message = cannot_check(offered.error());
    } else if (!*offered) {
        info.message = kUpToDate;
    } else {
        info.latest = (*offered)->version;
        info.update_available = true;
        info.notes = (*offered)->notes;
    }
    return info.serialize();
}

JsonResult install_app_update(app::AppHandle& app) {
    auto updater = app.updater();
    if (!updater) return cannot_initialise(updater.error());

    auto offered = (*updater)->check();
    if (!offered) return make_error(cannot_check(offered.error()));
    if (!*offered) return make_error(kUpToDate);
    const std::string version = (*offered)->version;

    // Both callbacks do nothing: the page gets no progress from this command, only its final
    // answer.
    auto installed = (*updater)->download_and_install(
        **offered, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
    if (!installed) return make_error("Không thể cài đặt bản cập nhật ứng dụng: " + installed.error());
    return json::quote(version);
}

}  // namespace pelmo::commands
