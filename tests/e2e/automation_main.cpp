// The application as a test build: WebKitWebDriver may drive its window, and a worker thread
// emits events so the page's subscriptions can be checked from outside.
#include <chrono>
#include <string>
#include <thread>

#include "shell/gtk/run.hpp"

int main() {
    pelmo::shell::gtk::TestHooks hooks;
    hooks.allow_automation = true;
    hooks.after_start_up = [](pelmo::app::AppHandle& app) {
        std::thread([&app] {
            for (long n = 0;; ++n) {
                app.emit("e2e-tick", "{\"n\":" + std::to_string(n) + "}");
                app.emit("e2e-unheard", "null");
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }).detach();
    };
    pelmo::shell::gtk::run(&hooks);
}
