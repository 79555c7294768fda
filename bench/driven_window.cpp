// The application as the product builds it, except that WebKitWebDriver may drive its window:
// what the bridge round trip measures. The tests' build also emits events from a worker thread,
// whose wake-ups of the main loop would be counted against the bridge.
#include "shell/gtk/run.hpp"

int main() {
    pelmo::shell::gtk::TestHooks hooks;
    hooks.allow_automation = true;
    pelmo::shell::gtk::run(&hooks);
}
