// pelmo-host: the application without a window. One request per line on stdin, one answer or
// event per line on stdout; the same start-up, state and dispatcher as the window.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

#include "app/logging.hpp"
#include "app/quit.hpp"
#include "app/start_up.hpp"
#include "config/app_config.hpp"
#include "shell/bridge_protocol.hpp"
#include "shell/shell_app.hpp"
#include "shell/shell_plugins.hpp"

namespace {

using namespace pelmo;

// Answers and events can come from different threads; holding this for a whole line keeps lines
// from mixing.
std::mutex g_out_mutex;

void write_line(const std::string& line) {
    std::lock_guard lock(g_out_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // Stdout to a pipe is block-buffered, so without the flush the reader would wait for its
    // answer.
    std::fflush(stdout);
}

void usage_error(const std::string& message) {
    std::fprintf(stderr, "pelmo-host: %s\n", message.c_str());
    std::_Exit(2);
}

// Options come in pairs: for "--data-dir /tmp/x" the flag is read at i = 1, the value at 2, and
// the loop goes on at 3. A flag in last place fails for its missing value before its name is
// checked. A repeated option keeps its last value.
shell::ShellOptions parse_options(int argc, char** argv) {
    shell::ShellOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) usage_error("missing value for " + flag);
        const std::string value = argv[++i];
        if (flag == "--data-dir") options.data_dir = value;
        else if (flag == "--resource-dir") options.resource_dir = value;
        else if (flag == "--github-api") options.github_api = value;
        else if (flag == "--ffmpeg-archive") options.ffmpeg_archive = value;
        else if (flag == "--update-endpoint") options.update_endpoint = value;
        else if (flag == "--update-pubkey") options.update_pubkey = value;
        else if (flag == "--update-install-path") options.update_install_path = value;
        else if (flag == "--pick-folder") options.pick_folder = value;
        else usage_error("unknown option " + flag);
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread starts: every thread of ours inherits the blocked quit signals.
    app::quit_on_signals();
    log::silence();
    auto options = parse_options(argc, argv);
    // Events are written straight from the calling thread, with no queue in between.
    shell::ShellApp app(std::move(options), [](std::string_view event, std::string payload) {
        write_line(shell::event_json(event, payload));
    });
    app::start_up_hook(app);

    // Every event goes out whoever listens; subscriptions are only accepted.
    const auto pick_folder = app.options().pick_folder;
    const auto plugins = shell::register_plugins(shell::ShellServices{
        .pick_folder = [pick_folder](std::string, auto done) { done(pick_folder); },
        .subscriptions = std::make_shared<shell::EventSubscriptions>(),
    });
    const shell::ShellOperations served = plugins.operations();
    // check_call refuses every call from a foreign origin, so the host calls as the main window's
    // own page. Names starting with "plugin:" still need a grant.
    const shell::CallSite site{config::kMainWindow.label, /*local_origin=*/true};
    std::string line;
    // Ends at end of input, which leads to the quit below.
    while (std::getline(std::cin, line)) {
        auto request = shell::parse_request(line);
        if (!request) {
            // An unreadable request has no usable id, so its error goes out with a null one, and
            // the loop carries on with the next line.
            write_line(shell::answer_json(json::Value(), app::Answer{false, request.error()}));
            continue;
        }
        // Copied into the callback, which may answer after this iteration's request is gone.
        const json::Value id = request->id;
        shell::handle_call(app, site, *request, served,
                           [id](app::Answer answer) { write_line(shell::answer_json(id, answer)); });
    }
    {
        // Waits for a line another thread is still writing, so the quit does not cut it short.
        std::lock_guard lock(g_out_mutex);
        std::fflush(stdout);
    }
    app::quit();
}
