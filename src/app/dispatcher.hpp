#pragma once
// Routes the page's 18 commands to their handlers.
#include <functional>
#include <string>
#include <string_view>

#include "app/app_handle.hpp"
#include "utils/json_read.hpp"

namespace pelmo::app {

// A command's answer: a compact JSON value, or an error text.
struct Answer {
    bool ok;
    std::string text;
};

// Called exactly once per handled call; from the calling thread for a synchronous command and for
// an argument error of analyze_video, from a task of the async run time for an asynchronous command
// (refresh_tool_status among them) and for the link probe: neither may hold the calling thread
// while a tool runs.
using Reply = std::function<void(Answer)>;

// False when `name` is none of the 18 commands: the call is left to the shell.
bool command_dispatcher(AppHandle& app, std::string_view name, const json::Value& args, Reply reply);

// The shell's own refusal of a name no one serves.
std::string command_not_found(std::string_view name);

// A call's argument `key`, with the shell's texts for a missing or undecodable one; the shell's
// own operations read their arguments the same way.
std::string arg_error(std::string_view cmd, std::string_view key, std::string_view fault);
Result<const json::Value*> find_arg(std::string_view cmd, const json::Value& args, std::string_view key);
Result<std::string> text_arg(std::string_view cmd, const json::Value& args, std::string_view key);

}  // namespace pelmo::app
