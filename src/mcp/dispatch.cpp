#include "mcp/dispatch.hpp"

#include "core/env.hpp"
#include "core/log.hpp"
#include "core/record_io.hpp"
#include "core/utf8.hpp"
#include "mcp/catalogue.hpp"
#include "core/config_file.hpp"
#include "mcp/config_file.hpp"
#include "mcp/keys.hpp"
#include "net/jsonrpc.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>

namespace vellomar::mcp {

namespace {

constexpr std::string_view DISPATCH_TARGET = "vellomar_mcp::dispatch";

using nlohmann::json;
namespace rpc = net;

// The computer-use tools act on the host's screen and input, so they run only for an agent
// whose own agent.toml switches them on; the file is read anew for every call, and a refusal is
// a JSON-RPC error, never a tool result.
std::optional<CallRefusal> computer_use_gate(const McpContext& mcp) {
    const auto& agent = mcp.default_agent();
    if (!is_valid_agent_id(agent)) return CallRefusal{rpc::INVALID_PARAMS, "Invalid agent ID"};
    auto doc = read_toml_file(mcp.home() / "agents" / agent / "agent.toml");
    const core::tree::Node* on = doc ? core::record::find(*doc, {"capabilities", "computer_use"}) : nullptr;
    if (on && on->kind == core::tree::Node::Kind::Boolean && on->boolean) return std::nullopt;
    return CallRefusal{rpc::INTERNAL_ERROR,
                       "computer_use capability is not enabled for this agent. Set [capabilities] computer_use = true in agent.toml"};
}

}  // namespace

McpDispatcher::McpDispatcher(std::filesystem::path home, std::string default_agent, std::uint64_t daily_limit,
                             double rate_scale, core::MonoClock rate_clock)
    : context_(std::move(home), std::move(default_agent), daily_limit, rate_scale, std::move(rate_clock)) {
    context_.set_tool_dispatch([this](const Principal& caller, const NamespaceContext& ns, const json& params) {
        const json id = 1;
        return dispatch_tool_call(caller, ns, &id, &params);
    });
}

ToolCall identify_tool_call(const json* params) {
    ToolCall call;
    if (params && params->is_object())
        if (auto it = params->find("name"); it != params->end() && it->is_string()) call.name = it->get_ref<const std::string&>();
    call.tool = find_tool(call.name);
    return call;
}

json McpDispatcher::dispatch_tool_call(const Principal& principal, const NamespaceContext& ns, const json* id,
                                       const json* params) {
    return dispatch_tool_call(principal, ns, id, params, identify_tool_call(params));
}

json McpDispatcher::dispatch_tool_call(const Principal& principal, const NamespaceContext& ns, const json* id,
                                       const json* params, const ToolCall& call, std::stop_token stop) {
    auto outcome = run_tool_call(principal, ns, params, call, std::move(stop));
    if (!outcome) return rpc::error(id, outcome.error().code, outcome.error().message);
    return rpc::response(id, to_json(*outcome));
}

std::string McpDispatcher::dispatch_tool_call_text(const Principal& principal, const NamespaceContext& ns, const json* id,
                                                   const json* params, const ToolCall& call, std::stop_token stop) {
    auto outcome = run_tool_call(principal, ns, params, call, std::move(stop));
    if (!outcome) return rpc::dump(rpc::error(id, outcome.error().code, outcome.error().message));
    std::string out;
    // Room for the envelope and a text that needs little escaping: one allocation in most calls.
    out.reserve(outcome->text.size() + outcome->text.size() / 8 + 96);
    out += R"({"id":)";
    rpc::append_id(out, id);
    out += R"(,"jsonrpc":"2.0","result":)";
    append_json(out, *outcome);
    out += '}';
    return out;
}

std::expected<ToolResult, CallRefusal> McpDispatcher::run_tool_call(const Principal& principal, const NamespaceContext& ns,
                                                                    const json* params, const ToolCall& call, std::stop_token stop) {
    const std::string_view name = call.name;
    const ToolDef* tool = call.tool;
    auto refuse = [](std::int64_t code, std::string message) { return std::unexpected(CallRefusal{code, std::move(message)}); };

    if (principal.is_external && !(tool && tool->external)) {
        log::emit(log::Level::Warn, DISPATCH_TARGET, "External client attempted to call non-whitelisted tool",
                  {{"client_id", principal.client_id}, {"tool", std::string(name)}});
        return refuse(rpc::METHOD_NOT_FOUND, fmt::format("Method '{}' not available to external clients", name));
    }
    if (tool && tool->scope && !principal.has(*tool->scope))
        return refuse(-32003, fmt::format("Insufficient scope: {} required for '{}'", scope_variant(*tool->scope), name));
    if (auto allowed = context_.rate_limiter().check(principal.client_id, tool ? tool->rate : RateClass::Read); !allowed)
        return refuse(-32029, fmt::format("Rate limited: {}", rate_limit_text(allowed.error())));

    // The handler reads the request's own arguments; only an external caller's are copied, since
    // its namespace reaches the handler through the namespace context alone.
    static const json NO_ARGUMENTS = json::object();
    const json* args = &NO_ARGUMENTS;
    if (params && params->is_object())
        if (auto it = params->find("arguments"); it != params->end()) args = &*it;
    std::optional<json> cleaned;
    if (principal.is_external && args->is_object()) {
        cleaned.emplace(*args);
        args = &*cleaned;
        if (cleaned->erase("agent_id") > 0)
            log::emit(log::Level::Warn, DISPATCH_TARGET,
                      "External client attempted to set agent_id, ignoring (namespace enforcement)",
                      {{"client_id", principal.client_id}, {"tool", std::string(name)}});
        cleaned->erase("namespace");
    }

    if (args->is_object())
        if (auto it = args->find("namespace"); it != args->end() && it->is_string())
            if (auto access = assert_can_access(ns, it->get_ref<const std::string&>()); !access)
                return refuse(-32003, fmt::format("Namespace access denied: {}", access.error().to_string()));

    // A field's value is a copy: it is made only for a line that is written.
    if (log::enabled(log::Level::Info, DISPATCH_TARGET)) log::emit(log::Level::Info, DISPATCH_TARGET, "MCP tools/call", {{"tool", std::string(name)}});
    if (!tool) return refuse(rpc::INVALID_PARAMS, fmt::format("Unknown tool: {}", name));
    if (tool->gate == ToolGate::ComputerUse)
        if (auto refused = computer_use_gate(context_)) return std::unexpected(std::move(*refused));

    const ToolArgs tool_args(*args);
    ToolContext ctx{context_, principal, ns, name, wiki_agent_from_ns(ns.ns, context_.default_agent()), std::move(stop)};
    ToolResult result = tool->handler(ctx, tool_args);

    if (tool->audit) {
        auto sender = core::env::text("VELLOMAR_DELEGATION_SENDER");
        const std::string& agent = sender && !sender->empty() ? *sender : context_.default_agent();
        const auto summary = tool->audit(tool_args);
        context_.audit({agent, name, summary, !result.is_error});
    }
    return result;
}

std::string get_default_agent(const std::filesystem::path& home) {
    if (auto id = core::env::text("VELLOMAR_AGENT_ID"); id && !core::utf8::trim(*id).empty()) return *id;
    if (auto agent = core::config_text(core::read_config_file(home), "general", "default_agent")) return *agent;
    return "nimo";
}

}  // namespace vellomar::mcp
