#pragma once
// Everything built into the program, assembled once at start on its own 8 MiB-stack thread.
#include <span>

#include "config/app_config.hpp"
#include "config/grants.hpp"
#include "shell/embedded_files.hpp"
#include "utils/result.hpp"

namespace pelmo::shell::gtk {

struct AppContext {
    const config::WindowConfig& window;
    const config::GrantsData& grants;
    EmbeddedFiles files;
    std::span<const unsigned char> window_icon;
};

// Checks the fixed texts it reads (version, window pattern) and puts the context together.
Result<AppContext> build_app_context();

// Runs build_app_context on a thread with an 8 MiB stack and waits for it. Stops the process with
// status 101 and a message on standard error when the thread cannot start or the build fails.
const AppContext& build_app_context_on_own_thread();

}  // namespace pelmo::shell::gtk
