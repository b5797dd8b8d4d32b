#include "mcp/dispatch.hpp"

#include "core/env.hpp"
#include "core/log.hpp"
#include "core/record_io.hpp"
#include "core/utf8.hpp"
#include "mcp/catalogue.hpp"
#include "mcp/config_file.hpp"
#include "mcp/keys.hpp"
#include "mcp/routing_table.hpp"
#include "memory/sqlite_memory_engine.hpp"
#include "net/jsonrpc.hpp"
#include "security/audit.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>

namespace vellomar::mcp {

namespace {

constexpr std::string_view DISPATCH_TARGET = "vellomar_mcp::dispatch";

using nlohmann::json;
namespace rpc = net::jsonrpc;

constexpr std::string_view AUDITED_TOOLS[] = {
    "spawn_agent",      "send_to_agent",    "create_agent",     "agent_update",       "agent_remove",
    "agent_update_soul", "create_task",     "schedule_task",    "update_cron_task",   "delete_cron_task",
    "pause_cron_task",  "tasks_create",     "tasks_update",     "tasks_claim",        "tasks_complete",
    "tasks_block",      "activity_post",    "shared_skill_share", "shared_skill_adopt",
};

std::string_view text_or(const json& args, std::string_view key, std::string_view fallback) {
    if (!args.is_object()) return fallback;
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return fallback;
    return it->get_ref<const std::string&>();
}

// The computer-use tools act on the host's screen and input, so they run only for an agent
// whose own agent.toml switches them on; the file is read anew for every call.
std::optional<json> computer_use_gate(const std::filesystem::path& home, const std::string& agent, const json* id) {
    if (!is_valid_agent_id(agent)) return rpc::error(id, rpc::INVALID_PARAMS, "Invalid agent ID");
    auto doc = read_toml_file(home / "agents" / agent / "agent.toml");
    const core::tree::Node* on = doc ? core::record::find(*doc, {"capabilities", "computer_use"}) : nullptr;
    if (on && on->kind == core::tree::Node::Kind::Boolean && on->boolean) return std::nullopt;
    return rpc::error(id, rpc::INTERNAL_ERROR,
                      "computer_use capability is not enabled for this agent. Set [capabilities] computer_use = true "
                      "in agent.toml");
}

}  // namespace

void append_tool_call_jsonl(const std::filesystem::path& home, const ToolCallRecord& r) {
    // The security audit's writer: the file owner-only, its lock and its rotation, which the
    // action-claim verifier relies on when it reads the calls back.
    security::audit::append_tool_call(home, r.agent_id, r.tool_name, r.params_summary, r.success);
}

McpDispatcher::McpDispatcher(std::filesystem::path home, std::string default_agent, std::uint64_t daily_limit,
                             double rate_scale)
    : home_(std::move(home)), default_agent_(std::move(default_agent)), limiter_(rate_scale), quota_(daily_limit) {}

McpDispatcher::~McpDispatcher() = default;

core::Result<memory::SqliteMemoryEngine*> McpDispatcher::memory() {
    std::lock_guard lock(memory_mutex_);
    if (!memory_) {
        auto opened = memory::SqliteMemoryEngine::open(home_ / "memory.db");
        if (!opened) return core::fail(core::Error::memory(fmt::format("Failed to open memory DB: {}", opened.error().to_string())));
        memory_ = std::move(*opened);
    }
    return memory_.get();
}

json McpDispatcher::dispatch_tool_call(const Principal& principal, const NamespaceContext& ns, const json* id,
                                       const json* params) {
    static const json null_json;
    const json& p = params ? *params : null_json;
    std::string tool(text_or(p, "name", ""));

    if (principal.is_external && !is_external_tool(tool)) {
        log::emit(log::Level::Warn, DISPATCH_TARGET, "External client attempted to call non-whitelisted tool",
                  {{"client_id", principal.client_id}, {"tool", tool}});
        return rpc::error(id, rpc::METHOD_NOT_FOUND, fmt::format("Method '{}' not available to external clients", tool));
    }
    if (auto scope = tool_requires_scope(tool); scope && !principal.has(*scope))
        return rpc::error(id, -32003, fmt::format("Insufficient scope: {} required for '{}'", scope_variant(*scope), tool));
    if (auto allowed = limiter_.check(principal.client_id, rate_class_for_tool(tool)); !allowed)
        return rpc::error(id, -32029, fmt::format("Rate limited: {}", rate_limit_text(allowed.error())));

    json copy = p;
    if (principal.is_external && copy.is_object()) {
        auto args = copy.find("arguments");
        if (args != copy.end() && args->is_object()) {
            if (args->erase("agent_id") > 0)
                log::emit(log::Level::Warn, DISPATCH_TARGET,
                          "External client attempted to set agent_id, ignoring (namespace enforcement)",
                          {{"client_id", principal.client_id}, {"tool", tool}});
            args->erase("namespace");
        }
    }
    return handle_tools_call(principal, ns, id, copy);
}

json McpDispatcher::handle_tools_call(const Principal& principal, const NamespaceContext& ns, const json* id,
                                      const json& params) {
    std::string tool(text_or(params, "name", ""));
    json args = json::object();
    if (params.is_object())
        if (auto it = params.find("arguments"); it != params.end()) args = *it;
    const auto wiki_owner = wiki_agent_from_ns(ns.ns, default_agent_);

    if (args.is_object())
        if (auto it = args.find("namespace"); it != args.end() && it->is_string())
            if (auto access = assert_can_access(ns, it->get_ref<const std::string&>()); !access)
                return rpc::error(id, -32003, fmt::format("Namespace access denied: {}", access.error().to_string()));

    log::emit(log::Level::Info, DISPATCH_TARGET, "MCP tools/call", {{"tool", tool}});
    const ToolRoute* route = find_route(tool);
    if (!route) return rpc::error(id, rpc::INVALID_PARAMS, fmt::format("Unknown tool: {}", tool));
    if (route->computer_use)
        if (auto refused = computer_use_gate(home_, default_agent_, id)) return std::move(*refused);

    ToolContext ctx{*this, principal, ns, tool, wiki_owner};
    const ToolArgs tool_args(args);
    ToolResult result = route->handler(ctx, tool_args);

    if (is_audited_tool(tool)) {
        auto sender = core::env::text("VELLOMAR_DELEGATION_SENDER");
        const std::string& agent = sender && !sender->empty() ? *sender : default_agent_;
        auto summary = build_params_summary(tool, args);
        audit_(home_, {agent, tool, summary, !result.is_error});
    }
    return rpc::response(id, to_json(result));
}

bool is_audited_tool(std::string_view tool) {
    return std::ranges::find(AUDITED_TOOLS, tool) != std::end(AUDITED_TOOLS);
}

// Each summary names the members the tool really takes, so a record says which agent or task a
// call touched.
std::string build_params_summary(std::string_view tool, const json& args) {
    auto v = [&](std::string_view key) { return text_or(args, key, "?"); };
    if (tool == "spawn_agent" || tool == "send_to_agent" || tool == "agent_update_soul" || tool == "agent_remove")
        return fmt::format("agent_id={}", v("agent_id"));
    if (tool == "schedule_task") return fmt::format("name={} agent_id={}", v("name"), v("agent_id"));
    if (tool == "create_agent") return fmt::format("name={} display_name={}", v("name"), v("display_name"));
    if (tool == "agent_update") {
        std::string fields;
        if (args.is_object())
            for (const auto& [key, value] : args.items())
                if (key != "agent_id") fields += fields.empty() ? key : "," + key;
        return fmt::format("agent_id={} fields={}", v("agent_id"), fields.empty() ? "?" : fields);
    }
    if (tool == "pause_cron_task") {
        auto it = args.is_object() ? args.find("enabled") : args.end();
        bool on = it != args.end() && it->is_boolean() && it->get<bool>();
        return fmt::format("id={} name={} enabled={}", v("id"), v("name"), on);
    }
    if (tool == "update_cron_task" || tool == "delete_cron_task") return fmt::format("id={} name={}", v("id"), v("name"));
    return fmt::format("name={} agent_id={}", text_or(args, "name", ""), text_or(args, "agent_id", ""));
}

std::string get_default_agent(const std::filesystem::path& home) {
    if (auto id = core::env::text("VELLOMAR_AGENT_ID"); id && !core::utf8::trim(*id).empty()) return *id;
    if (auto doc = read_config(home))
        if (auto* agent = core::record::find_text(*doc, {"general", "default_agent"})) return *agent;
    return "nimo";
}

}  // namespace vellomar::mcp
