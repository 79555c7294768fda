/*
 * Builds the GTK window with its web view and answers requests for the application's scheme from
 * the embedded files. create_main_window registers the scheme before it creates the view, whose
 * policy handler then limits navigation to the own origin. Nothing is loaded until load_page,
 * which lets the caller first attach its handlers to the returned view and content manager. The
 * scheme handler borrows the AppContext, so that must live as long as the web context.
 */
#include "shell/gtk/main_window.hpp"

#include <string>

#include "app/quit.hpp"
#include "shell/gtk/bridge.hpp"

namespace pelmo::shell::gtk {
namespace {

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto* context = static_cast<const AppContext*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    // A null path is served like an empty one, which means index.html.
    auto file = serve(context->files, path ? path : "");
    if (!file) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no embedded file for %s", path ? path : "");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The size is taken before the next line moves the bytes away.
    const auto size = static_cast<gint64>(file->bytes.size());
    auto* owned = new std::string(std::move(file->bytes));
    // The GBytes owns the heap string and deletes it with its last reference, so WebKit can read
    // the stream after this function returns, without a second copy of the file. The unrefs below
    // drop only our own references.
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_content_type(response, file->mime_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// Nothing but our own pages is ever loaded, in any frame, and no other window is opened.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    // FALSE leaves the decision to WebKit's default. Responses must leave here, because the cast
    // below fits only navigation and new-window decisions.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A new-window request fails the type test even for an own address and is ignored below.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && is_own_origin(uri)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void set_icon(GtkWindow* window, std::span<const unsigned char> rgba) {
    // 32 x 32 pixels of 4 bytes make 4096; with any other size the window keeps its default icon.
    if (rgba.size() != static_cast<std::size_t>(kWindowIconSize * kWindowIconSize * 4)) return;
    // The pixbuf reads the caller's bytes in place, with rows of 32 * 4 = 128 bytes, so they must
    // outlive the icon.
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, kWindowIconSize,
                                               kWindowIconSize, kWindowIconSize * 4, nullptr, nullptr);
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
}

// A WebDriver session gets the window's own web view instead of a new one.
WebKitWebView* own_view(WebKitAutomationSession*, gpointer view) { return static_cast<WebKitWebView*>(view); }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
    g_signal_connect(session, "create-web-view", G_CALLBACK(own_view), view);
}

void hand_view_to_automation(WebKitWebContext* web, WebKitWebView* view) {
    webkit_web_context_set_automation_allowed(web, TRUE);
    g_signal_connect(web, "automation-started", G_CALLBACK(on_automation_started), view);
}

}  // namespace

MainWindow create_main_window(const AppContext& context, bool automation) {
    WebKitWebContext* web = webkit_web_context_get_default();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    // As a secure scheme, the page gets the web features WebKit reserves for secure contexts.
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    // The const_cast only fits the gpointer parameter; serve_request casts back to const.
    webkit_web_context_register_uri_scheme(web, kScheme, serve_request, const_cast<AppContext*>(&context), nullptr);

    const auto& config = context.window;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    const std::string title(config.title);
    gtk_window_set_title(GTK_WINDOW(window), title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
    GdkGeometry limits{};
    limits.min_width = config.min_width;
    limits.min_height = config.min_height;
    // The flag makes GTK read just the two minimum fields of `limits`.
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
    gtk_window_set_position(GTK_WINDOW(window), config.center ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
    set_icon(GTK_WINDOW(window), context.window_icon);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { app::quit(); }), nullptr);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // These properties can be set only during construction, hence g_object_new with all three at
    // once.
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager",
                                              content, "is-controlled-by-automation", automation, nullptr));
    if (automation) hand_view_to_automation(web, WEBKIT_WEB_VIEW(view));
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    return MainWindow{GTK_WINDOW(window), WEBKIT_WEB_VIEW(view), content};
}

void load_page(const MainWindow& window, const AppContext& context) {
    const std::string uri = std::string(kOrigin) + "/" + std::string(context.window.url);
    webkit_web_view_load_uri(window.view, uri.c_str());
}

}  // namespace pelmo::shell::gtk
