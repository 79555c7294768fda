/*
 * Finds a page's call by name in a fixed table, decodes its JSON arguments and hands the result of
 * the command to the reply callback. The table also says where the work happens: on the calling
 * thread, wholly in a task, or split, with the arguments read at once and the rest in a task.
 * Handlers get their arguments and the shared state through a short-lived Call, whose failures
 * become error answers with the shell's wording. Tasks outlive the dispatching call, so they own
 * copies of what they need, except the app, which must outlive them.
 */
#include "app/dispatcher.hpp"

#include <array>
#include <functional>
#include <memory>

#include "app/async_runtime.hpp"
#include "commands/commands.hpp"

namespace pelmo::app {
namespace {

using commands::JsonResult;

// One call being decoded: the error texts of a missing or undecodable argument are the shell's.
struct Call {
    // References and views only: a Call is valid while its arguments are, and work that runs later
    // must not keep one.
    AppHandle& app;
    std::string_view cmd;
    const json::Value& args;

    Result<std::string> text(std::string_view key) const { return text_arg(cmd, args, key); }

    // Record must offer a static deserialize that takes a JSON value and returns a Result. Its
    // error is wrapped with the command and key, so the page sees which argument was wrong.
    template <typename Record>
    Result<Record> record(std::string_view key) const {
        auto value = find_arg(cmd, args, key);
        if (!value) return make_error(value.error());
        auto read = Record::deserialize(**value);
        if (!read) return make_error(arg_error(cmd, key, read.error()));
        return read;
    }

    // Turns the null pointer that the app holds before start-up registers the state into an error.
    // The shared pointer returned keeps the state alive for the rest of the command.
    Result<std::shared_ptr<AppState>> state() const {
        auto state = app.state();
        if (!state) return make_error("state not managed for command `" + std::string(cmd) + "`");
        return state;
    }
};

using Handler = JsonResult (*)(const Call&);

// The work of a command that waits on outside programs, given once its arguments have been read.
using Work = std::function<JsonResult()>;
using Preparer = Result<Work> (*)(const Call&);

enum class Mode {
    sync,        // answered on the calling thread
    async,       // the whole call goes to a task
    off_thread,  // arguments read here, so their errors answer in order; the work goes to a task
};

// An entry has either a handler (sync and async) or a prepare function (off_thread), and the
// dispatcher calls the one its mode implies without a null check. A new entry must match its mode.
struct Command {
    std::string_view name;
    Mode mode;
    Handler handler;
    Preparer prepare = nullptr;  // off_thread only
};

// The array size must follow the number of entries: with too few, the remaining slots would be
// value-initialised, with an empty name and no handler.
const std::array<Command, 18> kCommands = {{
    {"health_check", Mode::sync, [](const Call&) { return commands::health_check(); }},
    {"get_tool_status", Mode::sync,
     [](const Call& c) -> JsonResult {
         PELMO_TRY(state, c.state());
         return commands::get_tool_status(**state);
     }},
    // The version checks wait on the tools (within their bounds): no other call waits with them.
    {"refresh_tool_status", Mode::async,
     [](const Call& c) -> JsonResult {
         PELMO_TRY(state, c.state());
         return commands::refresh_tool_status(c.app, **state);
     }},
    {"install_tool", Mode::async,
     [](const Call& c) -> JsonResult {
         PELMO_TRY(state, c.state());
         PELMO_TRY(tool, c.text("tool"));
         return commands::install_tool(c.app, **state, std::move(*tool));
     }},
    {"get_settings", Mode::sync, [](const Call& c) { return commands::get_settings(c.app); }},
    {"save_settings", Mode::sync,
     [](const Call& c) -> JsonResult {
         PELMO_TRY(settings, c.record<models::AppSettings>("settings"));
         return commands::save_settings(c.app, std::move(*settings));
     }},
    // The probe waits on yt-dlp: it must not hold the thread that serves every other call.
    {"analyze_video", Mode::off_thread, nullptr,
     [](const Call& c) -> Result<Work> {
         PELMO_TRY(state, c.state());
         PELMO_TRY(url, c.text("url"));
         // The work owns the state pointer and the address, because the Call and the arguments it
         // refers to may be gone when the task runs.
         return Work([state = std::move(*state), url = std::move(*url)] { return commands::analyze_video(*state, url); });
     }},
    {"add_to_queue", Mode::sync,
     [](const Call& c) -> JsonResult {
         PELMO_TRY(state, c.state());
         // The order of these reads decides which error is answered when several arguments are
         // bad: with an empty object, the missing `video` is reported, not `format` or `quality`.
         PELMO_TRY(video, c.record<models::VideoInfo>("video"));
         PELMO_TRY(format, c.text("format"));
         PELMO_TRY(quality, c.text("quality"));
         return commands::add_to_queue(**state, c.app, std::move(*video), std::move(*format), std::move(*quality));
     }},
    {"remove_from_queue", Mode::sync,
     [](const Call& c) -> JsonResult {
         PELMO_TRY(state, c.state());
         PELMO_TRY(id, c.text("id"));
         return commands::remove_from_queue(**state, c.app, std::move(*id));
     }},
    {"get_queue", Mode::sync,
     [](const Call& c) -> JsonResult {
         PELMO_TRY(state, c.state());
         return commands::get_queue(**state);
     }},
    {"start_queue", Mode::sync,
     [](const Call& c) -> JsonResult {
         PELMO_TRY(state, c.state());
         return commands::start_queue(c.app, **state);
     }},
    {"cancel_download", Mode::sync,
     [](const Call& c) -> JsonResult {
         PELMO_TRY(state, c.state());
         return commands::cancel_download(**state);
     }},
    {"open_file_location", Mode::sync,
     [](const Call& c) -> JsonResult {
         PELMO_TRY(path, c.text("path"));
         return commands::open_file_location(std::move(*path));
     }},
    {"open_logs_folder", Mode::sync, [](const Call& c) { return commands::open_logs_folder(c.app); }},
    {"check_app_update", Mode::async, [](const Call& c) { return commands::check_app_update(c.app); }},
    {"install_app_update", Mode::async, [](const Call& c) { return commands::install_app_update(c.app); }},
    {"check_ytdlp_update", Mode::async,
     [](const Call& c) -> JsonResult {
         PELMO_TRY(state, c.state());
         return commands::check_ytdlp_update(c.app, **state);
     }},
    {"update_ytdlp", Mode::async,
     [](const Call& c) -> JsonResult {
         PELMO_TRY(state, c.state());
         return commands::update_ytdlp(c.app, **state);
     }},
}};


// Names must match exactly, case included. The pointer leads into the static table, so a task can
// hold it for as long as it likes.
const Command* find_command(std::string_view name) {
    for (const auto& command : kCommands)
        if (command.name.size() == name.size() && command.name == name) return &command;
    return nullptr;
}

Answer answer_of(JsonResult result) {
    if (result) return Answer{true, std::move(*result)};
    return Answer{false, result.error()};
}

Answer run(AppHandle& app, const Command& command, const json::Value& args) {
    // Passes the table's own name, not the caller's view, which may no longer be valid when this
    // runs in a task.
    return answer_of(command.handler(Call{app, command.name, args}));
}

}  // namespace

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

// For a missing `tool` the full text reads: invalid args `tool` for command `install_tool`:
// command install_tool missing required key tool.
std::string arg_error(std::string_view cmd, std::string_view key, std::string_view fault) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(cmd) + "`: " + std::string(fault);
}

// The pointer returned leads into `args` and is valid only as long as that value. Arguments that
// are not an object are treated as if the key were missing, while a key holding null counts as
// found and is left to the decoder.
Result<const json::Value*> find_arg(std::string_view cmd, const json::Value& args, std::string_view key) {
    if (args.is_object()) {
        auto it = args.find(std::string(key));
        if (it != args.end()) return &*it;
    }
    return make_error(arg_error(cmd, key, "command " + std::string(cmd) + " missing required key " + std::string(key)));
}

Result<std::string> text_arg(std::string_view cmd, const json::Value& args, std::string_view key) {
    auto value = find_arg(cmd, args, key);
    if (!value) return make_error(value.error());
    auto read = json::read_string(**value);
    if (!read) return make_error(arg_error(cmd, key, read.error()));
    return read;
}

// On false the reply has not been called, so the caller can still answer the call in another way.
bool command_dispatcher(AppHandle& app, std::string_view name, const json::Value& args, Reply reply) {
    const Command* command = find_command(name);
    if (!command) return false;
    switch (command->mode) {
        case Mode::sync: reply(run(app, *command, args)); break;
        case Mode::async:
            // `args` is copied because the caller's value may be gone before the task starts;
            // `app` is captured by reference.
            spawn_task([&app, command, args, reply = std::move(reply)] { reply(run(app, *command, args)); });
            break;
        case Mode::off_thread: {
            // Runs on the calling thread, so a bad argument is answered before this function
            // returns and no task is started for it.
            auto work = command->prepare(Call{app, command->name, args});
            if (!work) {
                reply(Answer{false, work.error()});
                break;
            }
            spawn_task([work = std::move(*work), reply = std::move(reply)] { reply(answer_of(work())); });
            break;
        }
    }
    return true;
}

}  // namespace pelmo::app
