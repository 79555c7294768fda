#include "shell/bridge_protocol.hpp"

#include "utils/json_writer.hpp"
#include "utils/text.hpp"

namespace pelmo::shell {
namespace {

// Every line to the page is UTF-8, whatever a tool, a file or the network gave. Bytes that are not
// can only stand inside a string of the line, so replacing them there is the rule for text values.
std::string page_line(std::string line) {
    if (text::is_valid_utf8(line)) return line;
    return text::decode_lossy(line);
}

}  // namespace

Result<Request> parse_request(std::string_view line) {
    // Copying a value recurses once per level: deeper requests are refused, and not built.
    auto parsed = json::parse_linear(line, json::RepeatedKeys::last_wins, kMaxRequestDepth);
    if (!parsed) return make_error("invalid request: not a JSON value");
    if (parsed->too_deep)
        return make_error("invalid request: nested more than " + std::to_string(kMaxRequestDepth) + " levels deep");
    json::Value& value = parsed->value;
    if (!value.is_object()) return make_error("invalid request: expected a JSON object");
    auto id = value.find("id");
    if (id == value.end()) return make_error("invalid request: missing `id`");
    if (!id->is_number_integer() && !id->is_string()) return make_error("invalid request: `id` must be an integer or a string");
    auto cmd = value.find("cmd");
    if (cmd == value.end()) return make_error("invalid request: missing `cmd`");
    if (!cmd->is_string()) return make_error("invalid request: `cmd` must be a string");
    auto args = value.find("args");
    if (args == value.end()) return make_error("invalid request: missing `args`");
    if (!args->is_object()) return make_error("invalid request: `args` must be an object");
    // Moved, not copied: a copy recurses as deep as the arguments nest.
    return Request{std::move(*id), cmd->get<std::string>(), std::move(*args)};
}

std::string answer_json(const json::Value& id, const app::Answer& answer) {
    const std::string id_text = id.is_string() ? json::quote(id.get_ref<const std::string&>()) : id.dump();
    json::ObjectWriter out;
    out.raw("id", id_text).boolean("ok", answer.ok);
    if (answer.ok)
        out.raw("value", answer.text);
    else
        out.text("error", answer.text);
    return page_line(out.finish());
}

std::string event_json(std::string_view event, std::string_view payload_json) {
    return page_line(json::ObjectWriter().text("event", event).raw("payload", payload_json).finish());
}

void route_request(app::AppHandle& app, const Request& request, const ShellOperations& shell_ops, app::Reply reply) {
    if (app::command_dispatcher(app, request.cmd, request.args, reply)) return;
    if (shell_ops && shell_ops(request, reply)) return;
    reply(app::Answer{false, app::command_not_found(request.cmd)});
}

}  // namespace pelmo::shell
