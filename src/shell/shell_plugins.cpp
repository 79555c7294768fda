/*
 * Answers the bridge calls of a page. register_plugins fills a table of full operation names and
 * handlers, and operations() turns that table into one function that looks a name up and says
 * whether it was found. handle_call checks the grants first and then gives that function to
 * route_request along with the request. Handlers validate their arguments and answer through the
 * Reply they receive, either at once or, for the folder dialog, when the picker is done.
 */
#include "shell/shell_plugins.hpp"

#include "app/dispatcher.hpp"
#include "config/app_config.hpp"
#include "utils/json_writer.hpp"
#include "utils/paths.hpp"

namespace pelmo::shell {
namespace {

using app::arg_error;

Result<std::string> text_arg(const Request& request, std::string_view key) { return app::text_arg(request.cmd, request.args, key); }

// Passes on find_arg's own error; a value that is there but not an integer gets an error naming
// the command and the argument.
Result<std::int64_t> integer_arg(const Request& request, std::string_view key) {
    auto value = app::find_arg(request.cmd, request.args, key);
    if (!value) return make_error(value.error());
    if (!(*value)->is_number_integer()) return make_error(arg_error(request.cmd, key, json::invalid_type(**value, "i64")));
    return (*value)->get<std::int64_t>();
}

// The false flag marks the answer as failed. The text goes out as it is, whereas the successful
// answers in this file are JSON text.
app::Answer failure(std::string text) { return app::Answer{false, std::move(text)}; }

void register_core(PluginRegistry& registry, const std::shared_ptr<EventSubscriptions>& subscriptions) {
    registry.serve("plugin:app|version",
                   [](const Request&, app::Reply reply) { reply({true, json::quote(config::kPackage.version)}); });
    // The lambda holds its own shared pointer, so the subscriptions live as long as the handler
    // does.
    registry.serve("plugin:event|listen", [subscriptions](const Request& request, app::Reply reply) {
        auto event = text_arg(request, "event");
        if (!event) return reply(failure(event.error()));
        auto handler = integer_arg(request, "handler");
        if (!handler) return reply(failure(handler.error()));
        subscriptions->listen(*event, *handler);
        // The handler number doubles as the event id: listening with handler 7 answers "7", and
        // unlisten takes that number as eventId.
        reply({true, std::to_string(*handler)});
    });
    registry.serve("plugin:event|unlisten", [subscriptions](const Request& request, app::Reply reply) {
        auto event = text_arg(request, "event");
        if (!event) return reply(failure(event.error()));
        auto id = integer_arg(request, "eventId");
        if (!id) return reply(failure(id.error()));
        subscriptions->unlisten(*event, *id);
        reply({true, "null"});
    });
}

void register_dialog(PluginRegistry& registry, FolderPicker pick_folder) {
    registry.serve("plugin:dialog|open", [pick_folder](const Request& request, app::Reply reply) {
        std::string title;
        // The title is optional: missing options, or a title that is not a string, leave it empty
        // and the dialog still opens.
        if (auto options = request.args.find("options"); options != request.args.end() && options->is_object())
            if (auto t = options->find("title"); t != options->end() && t->is_string()) title = t->get<std::string>();
        // The callback keeps a copy of reply because the picker may answer after this handler has
        // returned. A cancelled dialog is a successful answer holding JSON null.
        pick_folder(std::move(title), [reply](std::optional<std::filesystem::path> folder) {
            reply({true, folder ? json::quote(paths::to_text(*folder)) : "null"});
        });
    });
}

}  // namespace

void PluginRegistry::serve(std::string full_name, Handler handler) {
    // Names are not checked for duplicates. The lookup runs in order of registration, so the first
    // handler under a name wins.
    handlers_->emplace_back(std::move(full_name), std::move(handler));
}

ShellOperations PluginRegistry::operations() const {
    // Captures the shared table and not the registry, so the function still works once the
    // registry is gone, and it also sees names served later.
    return [handlers = handlers_](const Request& request, app::Reply reply) {
        for (const auto& [name, handler] : *handlers) {
            if (name != request.cmd) continue;
            handler(request, std::move(reply));
            // True means that the name was known, not that the handler succeeded; a failure
            // travels in the reply.
            return true;
        }
        return false;
    };
}

PluginRegistry register_plugins(ShellServices services) {
    PluginRegistry registry;
    registry.add_role("core");
    register_core(registry, services.subscriptions);
    registry.add_role("dialog");
    register_dialog(registry, std::move(services.pick_folder));
    registry.add_role("fs");
    registry.add_role("opener");
    registry.add_role("shell");
    registry.add_role("updater");
    return registry;
}

void handle_call(app::AppHandle& app, const CallSite& site, const Request& request, const ShellOperations& served,
                 app::Reply reply) {
    // The name checked is the same request.cmd that operations() compares with its table, so the
    // grant and the handler concern one name.
    if (check_call(config::page_grants(), request.cmd, site) == Verdict::refused)
        return reply(failure(not_allowed(request.cmd)));
    route_request(app, request, served, std::move(reply));
}

}  // namespace pelmo::shell
