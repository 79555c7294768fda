/*
 * Receives the page's messages, runs them through handle_call and returns each answer by one of
 * two routes. An answer that arrives while on_message is still running goes into WebKit's reply; a
 * later one is queued in the event pump with the number of the document that asked. An AnswerRoute
 * shared by the handler and the callback decides between the two under its mutex.
 */
#include "shell/gtk/bridge.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config/app_config.hpp"
#include "shell/shell_plugins.hpp"

namespace pelmo::shell::gtk {
namespace {

// Where a request's answer goes: into WebKit's reply while the handler runs, to the pump after.
struct AnswerRoute {
    std::mutex mutex;
    bool answered = false;
    bool handler_returned = false;
    std::optional<std::string> in_handler;
};

// Inside the handler only: its context is still the one WebKit converts the reply in.
void reply_now(WebKitScriptMessageReply* reply, JSCContext* context, const std::optional<std::string>& answer) {
    // The GBytes borrows the answer's characters without copying, so `answer` has to outlive it.
    // An empty optional becomes JS null, which tells the page that the answer comes later.
    JSCValue* value = nullptr;
    if (answer) {
        GBytes* text = g_bytes_new_static(answer->data(), answer->size());
        value = jsc_value_new_string_from_bytes(context, text);
        g_bytes_unref(text);
    } else {
        value = jsc_value_new_null(context);
    }
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
}

}  // namespace

bool is_own_origin(std::string_view uri) {
    if (!uri.starts_with(kOrigin)) return false;
    const std::string_view rest = uri.substr(kOrigin.size());
    return rest.empty() || rest[0] == '/';
}

void Bridge::attach(WebKitUserContentManager* manager, WebKitWebView* view) {
    view_ = view;
    // Connected before the handler is registered, so no message can arrive unheard. The signal
    // detail and the registered name must stay the same.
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
        reply_now(reply, context, answer_json(json::Value(), app::Answer{false, request.error()}));
        return TRUE;
    }
    const char* uri = webkit_web_view_get_uri(self->view_);
    const CallSite site{config::kMainWindow.label, uri && is_own_origin(uri)};

    // Each reply is called exactly once, from any thread.
    auto route = std::make_shared<AnswerRoute>();
    EventPump* pump = &self->pump_;
    // Read here on the main thread, because the callback may run on another thread, where
    // document() must not be called.
    const std::uint64_t document = pump->document();
    handle_call(self->app_, site, *request, self->served_,
                [route, pump, document, id = request->id](app::Answer answer) {
                    std::string text = answer_json(id, answer);
                    {
                        std::lock_guard lock(route->mutex);
                        // Answers after the first are dropped.
                        if (route->answered) return;
                        route->answered = true;
                        if (!route->handler_returned) {
                            route->in_handler = std::move(text);
                            return;
                        }
                    }
                    // Pushed after the route's lock is released, so the pump's mutex is not taken
                    // while holding it.
                    pump->push_answer(document, std::move(text));
                });
    std::optional<std::string> answer;
    {
        std::lock_guard lock(route->mutex);
        // Setting the flag and taking the answer under one lock leaves no gap: a callback either
        // stored its answer before this or sees the flag and uses the pump.
        route->handler_returned = true;
        answer = std::move(route->in_handler);
    }
    reply_now(reply, context, answer);
    return TRUE;
}

}  // namespace pelmo::shell::gtk
