#include "utils/process.hpp"

#include <gio/gio.h>

#include <cerrno>

#include "utils/files.hpp"

namespace pelmo::process {

std::string describe_spawn_error(const void* opaque) {
    const auto* error = static_cast<const GError*>(opaque);
    if (!error) return "unknown error";
    if (error->domain == G_SPAWN_ERROR) {
        switch (error->code) {
            case G_SPAWN_ERROR_NOENT: return files::os_error(ENOENT);
            case G_SPAWN_ERROR_ACCES: return files::os_error(EACCES);
            case G_SPAWN_ERROR_PERM: return files::os_error(EPERM);
            case G_SPAWN_ERROR_NOEXEC: return files::os_error(ENOEXEC);
            case G_SPAWN_ERROR_TOO_BIG: return files::os_error(E2BIG);
            case G_SPAWN_ERROR_NOMEM: return files::os_error(ENOMEM);
            case G_SPAWN_ERROR_NAMETOOLONG: return files::os_error(ENAMETOOLONG);
            case G_SPAWN_ERROR_NOTDIR: return files::os_error(ENOTDIR);
            case G_SPAWN_ERROR_LOOP: return files::os_error(ELOOP);
            case G_SPAWN_ERROR_TXTBUSY: return files::os_error(ETXTBSY);
            case G_SPAWN_ERROR_ISDIR: return files::os_error(EISDIR);
            case G_SPAWN_ERROR_LIBBAD: return files::os_error(ELIBBAD);
            case G_SPAWN_ERROR_IO: return files::os_error(EIO);
            case G_SPAWN_ERROR_MFILE: return files::os_error(EMFILE);
            default: break;
        }
    }
    return error->message ? error->message : "unknown error";
}

namespace {
std::string take_bytes(GBytes* bytes) {
    if (!bytes) return {};
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string out(data ? data : "", size);
    g_bytes_unref(bytes);
    return out;
}
}  // namespace

Result<void*> spawn(const std::vector<std::string>& argv, int flags) {
    std::vector<const gchar*> args;
    for (const auto& arg : argv) args.push_back(arg.c_str());
    args.push_back(nullptr);
    GError* error = nullptr;
    GSubprocess* child = g_subprocess_newv(args.data(), static_cast<GSubprocessFlags>(flags), &error);
    if (!child) {
        std::string text = describe_spawn_error(error);
        g_error_free(error);
        return make_error(text);
    }
    return static_cast<void*>(child);
}

Result<Output> run_capture(const std::vector<std::string>& argv) {
    auto spawned = spawn(argv, G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE);
    if (!spawned) return make_error(spawned.error());
    auto* child = static_cast<GSubprocess*>(*spawned);
    GError* error = nullptr;
    GBytes* out = nullptr;
    GBytes* err = nullptr;
    // Reads both pipes together and reaps the child.
    const gboolean read_ok = g_subprocess_communicate(child, nullptr, nullptr, &out, &err, &error);
    Output result;
    result.out = take_bytes(out);
    result.err = take_bytes(err);
    if (!read_ok) {
        g_clear_error(&error);
        g_subprocess_wait(child, nullptr, nullptr);
    }
    result.exited = g_subprocess_get_if_exited(child);
    result.exit_code = result.exited ? g_subprocess_get_exit_status(child) : -1;
    g_object_unref(child);
    return result;
}

}  // namespace pelmo::process
