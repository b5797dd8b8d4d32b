#include "mcp/tools/tasks.hpp"
#include "stores/autopilot_store.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace vellomar::mcp::tools {

namespace {

nlohmann::json parsed_or_null(const std::string& text) {
    auto v = nlohmann::json::parse(text, nullptr, false);
    return v.is_discarded() ? nlohmann::json(nullptr) : v;
}

}  // namespace

ToolResult autopilot_list(ToolContext& ctx, const ToolArgs& args) {
    const auto* flag = args.get("enabled_only");
    bool enabled_only = !(flag && flag->is_boolean()) || flag->get<bool>();
    auto store = stores::AutopilotStore::open(ctx.home());
    if (!store) return tool_error(fmt::format("open autopilot store: {}", store.error()));
    auto rules = (*store)->list_rules();
    if (!rules) return tool_error(fmt::format("list rules: {}", rules.error()));
    auto out = nlohmann::json::array();
    for (const auto& r : *rules) {
        if (enabled_only && !r.enabled) continue;
        out.push_back({{"id", r.id},
                       {"name", r.name},
                       {"enabled", r.enabled},
                       {"trigger_event", r.trigger_event},
                       {"conditions", parsed_or_null(r.conditions)},
                       {"action", parsed_or_null(r.action)},
                       {"created_at", r.created_at},
                       {"last_triggered_at", r.last_triggered_at ? nlohmann::json(*r.last_triggered_at) : nlohmann::json()},
                       {"trigger_count", r.trigger_count}});
    }
    return tool_text(nlohmann::json{{"rules", std::move(out)}}.dump(-1, ' ', false,
                                                                     nlohmann::json::error_handler_t::replace));
}

}  // namespace vellomar::mcp::tools
