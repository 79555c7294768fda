/*
 * Checks and assembles the built-in data on a separate thread, then hands out a reference to the
 * result. The builder thread fills a static slot and the caller joins it before reading, so the
 * slot needs no lock. A failed check travels back as an error in the slot, and the calling thread
 * ends the process.
 */
#include "shell/gtk/app_context.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "shell/updater/semver.hpp"
#include "utils/files.hpp"

namespace pelmo::shell::gtk {
namespace {

constexpr std::size_t kBuilderStack = 8 * 1024 * 1024;

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

struct BuilderSlot {
    std::optional<Result<AppContext>> result;
};

void* builder_main(void* arg) {
    static_cast<BuilderSlot*>(arg)->result.emplace(build_app_context());
    return nullptr;
}

}  // namespace

Result<AppContext> build_app_context() {
    if (!updater::is_plain_semver(config::kPackage.version))
        return make_error("invalid version `" + std::string(config::kPackage.version) + "`");
    const auto& grants = config::page_grants();
    for (auto pattern : grants.window_patterns)
        if (pattern.empty()) return make_error("invalid window pattern");
    return AppContext{config::kMainWindow, grants, EmbeddedFiles(page_files()),
                      window_icon_rgba()};
}

// The reference points into the static slot and stays valid after return. Call this once: a second
// call would replace the context under earlier references.
const AppContext& build_app_context_on_own_thread() {
    static BuilderSlot slot;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kBuilderStack);
    pthread_t thread;
    // pthread_create returns its error number instead of setting errno, hence `err` goes into the
    // message.
    const int err = pthread_create(&thread, &attr, builder_main, &slot);
    pthread_attr_destroy(&attr);
    if (err != 0)
        fail("fatal: unable to create thread with 8MiB stack: " + files::os_error(err));
    pthread_join(thread, nullptr);
    if (!slot.result || !slot.result->ok())
        fail("error while creating the built-in application context: " +
             (slot.result ? slot.result->error() : std::string("the builder ended without a context")));
    return slot.result->value();
}

}  // namespace pelmo::shell::gtk
