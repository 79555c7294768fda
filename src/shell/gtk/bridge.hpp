#pragma once
// The page's requests: posted to the message handler "pelmo" as their JSON text, answered through
// WebKit's reply (the promise postMessage returns resolves with the answer's JSON text), always on
// the main thread. Strings cross WebKit's process boundary far cheaper than objects do.
#include <webkit2/webkit2.h>

#include <string_view>

#include "app/app_handle.hpp"
#include "shell/bridge_protocol.hpp"

namespace pelmo::shell::gtk {

inline constexpr const char* kScheme = "pelmo";
inline constexpr std::string_view kOrigin = "pelmo://localhost";

// True for the application's own pages (our scheme and host), false for anything else.
bool is_own_origin(std::string_view uri);

class Bridge {
public:
    Bridge(app::AppHandle& app, ShellOperations served) : app_(app), served_(std::move(served)) {}

    // Registers the handler; `view` tells which page is calling.
    void attach(WebKitUserContentManager* manager, WebKitWebView* view);

private:
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self);

    app::AppHandle& app_;
    ShellOperations served_;
    WebKitWebView* view_ = nullptr;
};

}  // namespace pelmo::shell::gtk
