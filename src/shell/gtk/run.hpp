#pragma once

namespace pelmo::shell::gtk {

// Builds the application and runs the GTK main loop; never returns. Status 0 when the window is
// closed, 101 when the context or the application cannot be built.
[[noreturn]] void run();

}  // namespace pelmo::shell::gtk
