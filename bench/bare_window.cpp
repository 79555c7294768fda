// A bare WebKitGTK window: ui/dist served on the application's scheme and a message handler
// "pelmo" whose reply is a fixed string (the text of health_check's answer), given at once. It is
// the floor that the bridge round trip of our window is measured against; WebDriver may drive it
// like the test build of ours.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

namespace {

const char* mime_type(std::string_view path) {
    if (path.ends_with(".html")) return "text/html";
    if (path.ends_with(".js")) return "text/javascript";
    if (path.ends_with(".css")) return "text/css";
    if (path.ends_with(".png")) return "image/png";
    return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer) {
    const char* asked = webkit_uri_scheme_request_get_path(request);
    // A null or empty path and "/" all give the start page; "/app.js" is appended to the dist
    // folder as it stands.
    std::string path = std::string(PELMO_UI_DIST) + (asked && *asked && std::string_view(asked) != "/" ? asked : "/index.html");
    gchar* contents = nullptr;
    gsize length = 0;
    GError* error = nullptr;
    if (!g_file_get_contents(path.c_str(), &contents, &length, &error)) {
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The stream takes over contents and frees it with g_free, so it must not be freed here. The
    // request holds its own reference to the stream, and the unref below drops only ours.
    GInputStream* stream = g_memory_input_stream_new_from_data(contents, static_cast<gssize>(length), g_free);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(length), mime_type(path));
    g_object_unref(stream);
}

gboolean answer(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
    JSCValue* fixed = jsc_value_new_string(jsc_value_get_context(message),
                                           "{\"id\":0,\"ok\":true,\"value\":\"Backend đang hoạt động.\"}");
    webkit_script_message_reply_return_value(reply, fixed);
    g_object_unref(fixed);
    // TRUE tells WebKit that the message was handled here; the reply has already been given by
    // then.
    return TRUE;
}

WebKitWebView* own_view(WebKitAutomationSession*, gpointer view) { return static_cast<WebKitWebView*>(view); }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
    g_signal_connect(session, "create-web-view", G_CALLBACK(own_view), view);
}

}  // namespace

int main() {
    gtk_init(nullptr, nullptr);
    WebKitWebContext* web = webkit_web_context_get_default();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, "pelmo");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "pelmo");
    webkit_web_context_register_uri_scheme(web, "pelmo", serve, nullptr, nullptr);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Connected before the handler is registered, so no message can arrive unheard. The detail
    // after "::" must equal the registered name.
    g_signal_connect(content, "script-message-with-reply-received::pelmo", G_CALLBACK(answer), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "pelmo", nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare web view");
    gtk_window_set_default_size(GTK_WINDOW(window), 1100, 720);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    // These three properties can be set only at construction, hence g_object_new. Automation
    // accepts only a view created as controlled by it.
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                                              "is-controlled-by-automation", TRUE, nullptr));
    webkit_web_context_set_automation_allowed(web, TRUE);
    g_signal_connect(web, "automation-started", G_CALLBACK(on_automation_started), view);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "pelmo://localhost/index.html");
    gtk_main();
}
