#include "utils/process.hpp"

#include <gio/gio.h>

#include "utils/spawn.hpp"

namespace pelmo::process {

namespace {
std::string bytes_text(GBytes* bytes) {
    if (!bytes) return {};
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    return std::string(data ? data : "", size);
}
}  // namespace

Result<Output> run_capture(const std::vector<std::string>& argv) {
    auto started = start(argv, Outputs::piped);
    if (!started) return make_error(started.error());
    GSubprocess* child = started->child.get();
    g_autoptr(GBytes) out = nullptr;
    g_autoptr(GBytes) err = nullptr;
    g_autoptr(GError) error = nullptr;
    // Reads both pipes together and reaps the child.
    if (!g_subprocess_communicate(child, nullptr, nullptr, &out, &err, &error))
        g_subprocess_wait(child, nullptr, nullptr);
    Output result;
    result.out = bytes_text(out);
    result.err = bytes_text(err);
    result.exited = g_subprocess_get_if_exited(child);
    result.exit_code = result.exited ? g_subprocess_get_exit_status(child) : -1;
    return result;
}

}  // namespace pelmo::process
