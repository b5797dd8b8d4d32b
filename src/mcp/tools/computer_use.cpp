/*
 * Answers computer-use requests with a JSON object that repeats the action and its arguments,
 * filling in defaults for missing ones, and adds a status taken from the process-wide session
 * registry. Most handlers go through the same small argument readers and one shared serializer,
 * and leave the registry as it was. The stop handler is the exception: it looks up a session's
 * control block and sets a flag that the session's own loop has to notice.
 */
#include "mcp/tools/computer_use.hpp"

#include "core/computer_use_registry.hpp"
#include "mcp/decimal.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace vellomar::mcp::tools {

namespace {

using nlohmann::json;

// A non-negative integer, given as a JSON number or as decimal text (the schema declares every
// parameter a string).
std::uint64_t number_or(const ToolArgs& args, std::string_view name, std::uint64_t fallback) {
    // The JSON number is tried first, then decimal text. An argument that neither reading accepts
    // gives the fallback without an error.
    if (auto n = args.non_negative_int(name)) return *n;
    if (auto text = args.text(name))
        if (auto n = parse_decimal<std::uint64_t>(*text)) return *n;
    return fallback;
}

std::string text_or(const ToolArgs& args, std::string_view name, std::string_view fallback) {
    if (auto text = args.text(name)) return std::string(*text);
    return std::string(fallback);
}

bool is_true(const ToolArgs& args, std::string_view name) {
    const auto* v = args.get(name);
    return v != nullptr && v->is_boolean() && v->get<bool>();
}

// The replace handler matters because arguments are echoed back: with the default one, dump throws
// on a string that is not valid UTF-8.
ToolResult answer(const json& object) { return tool_text(object.dump(-1, ' ', false, json::error_handler_t::replace)); }

// The sessions running in this process, which every answer restates.
struct Sessions {
    std::vector<std::string> ids;
    std::string status;
};

Sessions sessions_now() {
    auto ids = core::computer_use::session_registry().list_sessions();
    // The status has to be worked out before the next line moves the list away.
    std::string status = ids.empty() ? "no_active_session" : "executing";
    return {std::move(ids), std::move(status)};
}

json point_of(const ToolArgs& args) { return json::array({number_or(args, "x", 0), number_or(args, "y", 0)}); }

}  // namespace

ToolResult computer_screenshot(ToolContext&, const ToolArgs& args) {
    // One snapshot serves both fields, so the list and the status cannot disagree even if a
    // session starts or ends meanwhile.
    const auto now = sessions_now();
    return answer({{"action", "screenshot"}, {"active_sessions", now.ids}, {"display", text_or(args, "display", "container")}, {"status", now.status}});
}

ToolResult computer_click(ToolContext&, const ToolArgs& args) {
    const auto button = args.text("button");
    // The right button wins over the double flag: button "right" with double true is still
    // "right_click". Other button names, or none, end as a left or double click.
    const char* kind = button && *button == "right" ? "right_click" : is_true(args, "double") ? "double_click" : "left_click";
    return answer({{"action", kind}, {"coordinate", point_of(args)}, {"status", sessions_now().status}});
}

ToolResult computer_type(ToolContext&, const ToolArgs& args) {
    return answer({{"action", "type"}, {"status", sessions_now().status}, {"text", text_or(args, "text", "")}});
}

ToolResult computer_key(ToolContext&, const ToolArgs& args) {
    return answer({{"action", "key"}, {"status", sessions_now().status}, {"text", text_or(args, "key", "")}});
}

ToolResult computer_scroll(ToolContext&, const ToolArgs& args) {
    return answer({{"action", "scroll"},
                   {"amount", number_or(args, "amount", 3)},
                   {"coordinate", point_of(args)},
                   {"direction", text_or(args, "direction", "down")},
                   {"status", sessions_now().status}});
}

ToolResult computer_session_start(ToolContext&, const ToolArgs& args) {
    // Here active_sessions is a count, whereas the screenshot and stop answers give the list of
    // ids under the same key.
    return answer({{"active_sessions", sessions_now().ids.size()},
                   {"display", fmt::format("{}x{}", number_or(args, "width", 1280), number_or(args, "height", 800))},
                   {"note", "No session was started: computer-use sessions are started by the gateway from a chat request."},
                   {"status", "not_started"},
                   {"task", text_or(args, "task", "Computer use session")}});
}

ToolResult computer_session_stop(ToolContext&, const ToolArgs& args) {
    const auto id = text_or(args, "session_id", "");
    if (auto control = core::computer_use::session_registry().get_session_control(id)) {
        // This only raises the flag and returns at once, so the answer says "stopping" and the
        // session may still be listed for a while afterwards.
        control->stopped.store(true);
        return answer({{"note", "Stop signal sent. Session will be cleaned up when the orchestrator loop exits."},
                       {"session_id", id},
                       {"status", "stopping"}});
    }
    // The ids that are running go into the answer, so the caller can retry with one that exists.
    return answer({{"active_sessions", sessions_now().ids}, {"session_id", id}, {"status", "not_found"}});
}

}  // namespace vellomar::mcp::tools
