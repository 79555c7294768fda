#pragma once
// The window "main": a GtkWindow holding one web view that shows the embedded page.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/gtk/app_context.hpp"

namespace pelmo::shell::gtk {

struct MainWindow {
    GtkWindow* window;
    WebKitWebView* view;
    WebKitUserContentManager* content;
};

// Creates the window from the configuration and serves our scheme from the context's files;
// the page is loaded by `load_page`. Closing the window ends the process with status 0 at once.
// `automation` (test builds only) lets WebKitWebDriver drive the window's web view.
MainWindow create_main_window(const AppContext& context, bool automation);

void load_page(const MainWindow& window, const AppContext& context);

}  // namespace pelmo::shell::gtk
