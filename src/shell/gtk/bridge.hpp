#pragma once
// The page's requests: posted to the message handler "pelmo" as their JSON text. WebKit's reply (the
// promise postMessage returns) is given before the handler returns: the answer's JSON text when the
// command answered by then, else null, and the answer follows through the event pump. A JS value made
// for a reply after the handler would outlive the shared JS context WebKit converts it in (dropped
// after 10 s without traffic), and WebKit's new context would keep reading it. Strings cross WebKit's
// process boundary far cheaper than objects do.
#include <webkit2/webkit2.h>

#include <string_view>

#include "app/app_handle.hpp"
#include "shell/bridge_protocol.hpp"
#include "shell/gtk/event_pump.hpp"

namespace pelmo::shell::gtk {

inline constexpr const char* kScheme = "pelmo";
inline constexpr std::string_view kOrigin = "pelmo://localhost";

// True for the application's own pages (our scheme and host), false for anything else.
bool is_own_origin(std::string_view uri);

class Bridge {
public:
    Bridge(app::AppHandle& app, ShellOperations served, EventPump& pump)
        : app_(app), served_(std::move(served)), pump_(pump) {}

    // Registers the handler; `view` tells which page is calling.
    void attach(WebKitUserContentManager* manager, WebKitWebView* view);

private:
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self);

    app::AppHandle& app_;
    ShellOperations served_;
    EventPump& pump_;
    WebKitWebView* view_ = nullptr;
};

}  // namespace pelmo::shell::gtk
