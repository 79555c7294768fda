#pragma once
#include <functional>

#include "app/app_handle.hpp"

namespace pelmo::shell::gtk {

// What a test build of the application changes: driving the window through WebKitWebDriver, and
// work started once the start-up hook has run. The product passes none.
struct TestHooks {
    bool allow_automation = false;
    std::function<void(app::AppHandle&)> after_start_up;
};

// Builds the application and runs the GTK main loop; never returns. Status 0 when the window is
// closed, 101 when the context or the application cannot be built.
[[noreturn]] void run(const TestHooks* hooks = nullptr);

}  // namespace pelmo::shell::gtk
