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

ToolResult answer(const json& object) { return tool_text(object.dump(-1, ' ', false, json::error_handler_t::replace)); }

}  // namespace

ToolResult handle_computer_use_tool(ToolContext& ctx, const ToolArgs& args) {
    auto& registry = core::computer_use::session_registry();
    const auto ids = registry.list_sessions();
    const std::string status = ids.empty() ? "no_active_session" : "executing";
    const auto name = ctx.tool_name;
    const auto point = [&] { return json::array({number_or(args, "x", 0), number_or(args, "y", 0)}); };

    if (name == "computer_screenshot")
        return answer({{"action", "screenshot"}, {"active_sessions", ids}, {"display", text_or(args, "display", "container")}, {"status", status}});
    if (name == "computer_click") {
        const auto button = args.text("button");
        const char* kind = button && *button == "right" ? "right_click" : is_true(args, "double") ? "double_click" : "left_click";
        return answer({{"action", kind}, {"coordinate", point()}, {"status", status}});
    }
    if (name == "computer_type") return answer({{"action", "type"}, {"status", status}, {"text", text_or(args, "text", "")}});
    if (name == "computer_key") return answer({{"action", "key"}, {"status", status}, {"text", text_or(args, "key", "")}});
    if (name == "computer_scroll")
        return answer({{"action", "scroll"},
                       {"amount", number_or(args, "amount", 3)},
                       {"coordinate", point()},
                       {"direction", text_or(args, "direction", "down")},
                       {"status", status}});
    if (name == "computer_session_start") {
        return answer({{"active_sessions", ids.size()},
                       {"display", fmt::format("{}x{}", number_or(args, "width", 1280), number_or(args, "height", 800))},
                       {"note", "No session was started: computer-use sessions are started by the gateway from a chat request."},
                       {"status", "not_started"},
                       {"task", text_or(args, "task", "Computer use session")}});
    }
    if (name == "computer_session_stop") {
        const auto id = text_or(args, "session_id", "");
        if (auto control = registry.get_session_control(id)) {
            control->stopped.store(true);
            return answer({{"note", "Stop signal sent. Session will be cleaned up when the orchestrator loop exits."},
                           {"session_id", id},
                           {"status", "stopping"}});
        }
        return answer({{"active_sessions", ids}, {"session_id", id}, {"status", "not_found"}});
    }
    return tool_error(fmt::format("Unknown computer use tool: {}", name));
}

}  // namespace vellomar::mcp::tools
