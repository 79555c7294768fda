#include "shell/gtk/bridge.hpp"

#include <memory>

#include "config/app_config.hpp"
#include "shell/shell_plugins.hpp"

namespace pelmo::shell::gtk {
namespace {

// One reply kept until its answer is ready; answered and released on the main thread.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    std::string answer_json;

    PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    ~PendingReply() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
};

gboolean deliver(gpointer data) {
    std::unique_ptr<PendingReply> pending(static_cast<PendingReply*>(data));
    GBytes* text = g_bytes_new_static(pending->answer_json.data(), pending->answer_json.size());
    JSCValue* value = jsc_value_new_string_from_bytes(pending->context, text);
    g_bytes_unref(text);
    webkit_script_message_reply_return_value(pending->reply, value);
    g_object_unref(value);
    return G_SOURCE_REMOVE;
}

// Each reply is called exactly once, from any thread.
app::Reply reply_to(WebKitScriptMessageReply* reply, JSCContext* context, json::Value id) {
    auto pending = std::make_shared<std::unique_ptr<PendingReply>>(std::make_unique<PendingReply>(reply, context));
    return [pending, id = std::move(id)](app::Answer answer) {
        PendingReply* owned = pending->release();
        if (!owned) return;
        owned->answer_json = answer_json(id, answer);
        g_main_context_invoke(nullptr, deliver, owned);
    };
}

}  // namespace

bool is_own_origin(std::string_view uri) {
    if (!uri.starts_with(kOrigin)) return false;
    const std::string_view rest = uri.substr(kOrigin.size());
    return rest.empty() || rest[0] == '/';
}

void Bridge::attach(WebKitUserContentManager* manager, WebKitWebView* view) {
    view_ = view;
    g_signal_connect(manager, "script-message-with-reply-received::pelmo", G_CALLBACK(&Bridge::on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "pelmo", nullptr);
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer data) {
    auto* self = static_cast<Bridge*>(data);
    JSCContext* context = jsc_value_get_context(value);
    // A value other than a string is read in its string form, which is never a request.
    GBytes* text = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    const auto* bytes = static_cast<const char*>(text ? g_bytes_get_data(text, &size) : nullptr);
    auto request = parse_request(std::string_view(bytes ? bytes : "", size));
    if (text) g_bytes_unref(text);
    if (!request) {
        reply_to(reply, context, json::Value())(app::Answer{false, request.error()});
        return TRUE;
    }
    const char* uri = webkit_web_view_get_uri(self->view_);
    const CallSite site{config::kMainWindow.label, uri && is_own_origin(uri)};
    handle_call(self->app_, site, *request, self->served_, reply_to(reply, context, request->id));
    return TRUE;
}

}  // namespace pelmo::shell::gtk
