#pragma once
// The bridge's wire protocol, shared by the window and pelmo-host:
//   request {"id":N,"cmd":"name","args":{...}}
//   answer  {"id":N,"ok":true,"value":V} | {"id":N,"ok":false,"error":"text"}
//   event   {"event":"name","payload":P}
#include <functional>
#include <string>
#include <string_view>

#include "app/dispatcher.hpp"
#include "utils/json_read.hpp"

namespace pelmo::shell {

struct Request {
    json::Value id;
    std::string cmd;
    json::Value args;
};

// How deep a request's values may nest (arrays and objects).
inline constexpr int kMaxRequestDepth = 128;

// Reads one request; the error names what is wrong with it.
Result<Request> parse_request(std::string_view line);

std::string answer_json(const json::Value& id, const app::Answer& answer);
std::string event_json(std::string_view event, std::string_view payload_json);

// The shell's own operations ("plugin:<plugin>|<op>"); returns false when it serves no such name.
using ShellOperations = std::function<bool(const Request&, app::Reply)>;

// Routes one request: own commands to the dispatcher, then the shell's operations, else not found.
void route_request(app::AppHandle& app, const Request& request, const ShellOperations& shell_ops, app::Reply reply);

}  // namespace pelmo::shell
