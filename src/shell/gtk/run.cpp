#include "shell/gtk/run.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/logging.hpp"
#include "app/quit.hpp"
#include "app/start_up.hpp"
#include "shell/gtk/app_context.hpp"
#include "shell/gtk/bridge.hpp"
#include "shell/gtk/event_pump.hpp"
#include "shell/gtk/folder_picker.hpp"
#include "shell/gtk/main_window.hpp"
#include "shell/shell_app.hpp"

namespace pelmo::shell::gtk {
namespace {

// A quit signal, taken in the main loop: the same quit as the window closing; the same signal
// again, which the main loop would not take while the quit runs, ends the process at once.
gboolean quit_on_signal(gpointer sig) {
    app::end_at_next_quit_signal(GPOINTER_TO_INT(sig));
    app::quit();
}

}  // namespace

void run(const TestHooks* hooks) {
    log::silence();
    // Taken once the main loop runs; one that comes before waits for it.
    for (const int sig : app::quit_signals()) g_unix_signal_add(sig, quit_on_signal, GINT_TO_POINTER(sig));
    // The plugins are registered before the window exists; the folder picker finds its parent later.
    auto subscriptions = std::make_shared<EventSubscriptions>();
    auto parent = std::make_shared<GtkWindow*>(nullptr);
    const PluginRegistry plugins = register_plugins(ShellServices{
        .pick_folder = [parent](std::string title, auto done) {
            folder_picker(*parent)(std::move(title), std::move(done));
        },
        .subscriptions = subscriptions,
    });

    const AppContext& context = build_app_context_on_own_thread();

    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "error while running the application: cannot open the display\n");
        std::_Exit(101);
    }

    // Lives for the whole process: the window, the bridge and events from worker threads use them.
    auto* pump = new EventPump(subscriptions);
    auto* app = new ShellApp(ShellOptions{}, [pump](std::string_view event, std::string payload) {
        pump->push(event, std::move(payload));
    });
    auto* bridge = new Bridge(*app, plugins.operations(), *pump);

    const bool automation = hooks && hooks->allow_automation;
    const MainWindow window = create_main_window(context, automation);
    *parent = window.window;
    pump->attach(window.view);
    bridge->attach(window.content, window.view);
    load_page(window, context);

    app::start_up_hook(*app);
    if (hooks && hooks->after_start_up) hooks->after_start_up(*app);
    gtk_main();
    app::quit();
}

}  // namespace pelmo::shell::gtk
