// The policy chain every `tools/call` passes on both transports (external whitelist, scope, rate
// limit, clean-up of an external caller's arguments), then the namespace check, the tool's gate,
// its handler, the audit record of state-changing tools and the JSON-RPC answer. Every fact the
// chain needs about a tool comes from its catalogue row, looked up once per call.
#pragma once

#include "mcp/context.hpp"
#include "mcp/tool.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

namespace vellomar::mcp {

struct Principal;
struct NamespaceContext;
struct ToolDef;

// The tool a `tools/call` names, read once from its params: the member `name` when it is text
// (else empty), and that name's catalogue row (null when there is none). The name points into
// the params, which outlive the call.
struct ToolCall {
    std::string_view name;
    const ToolDef* tool = nullptr;
};
ToolCall identify_tool_call(const nlohmann::json* params);

// Why the chain refused a call before or instead of its tool: a JSON-RPC error.
struct CallRefusal {
    std::int64_t code = 0;
    std::string message;
};

class McpDispatcher {
public:
    McpDispatcher(std::filesystem::path home, std::string default_agent,
                  std::uint64_t daily_limit = DailyQuota::DEFAULT_LIMIT, double rate_scale = 1.0,
                  core::MonoClock rate_clock = core::system_mono_clock());
    // The context hands tools a way back into this dispatcher.
    McpDispatcher(const McpDispatcher&) = delete;
    McpDispatcher& operator=(const McpDispatcher&) = delete;

    McpContext& context() { return context_; }
    const std::filesystem::path& home() const { return context_.home(); }
    const std::string& default_agent() const { return context_.default_agent(); }
    RateLimiter& rate_limiter() { return context_.rate_limiter(); }
    DailyQuota& quota() { return context_.quota(); }
    core::Result<memory::SqliteMemoryEngine*> memory() { return context_.memory(); }
    void set_audit(ToolCallAudit audit) { context_.set_audit(std::move(audit)); }

    // The whole chain for one call; always a complete JSON-RPC response carrying `id`.
    nlohmann::json dispatch_tool_call(const Principal& principal, const NamespaceContext& ns, const nlohmann::json* id,
                                      const nlohmann::json* params);
    // The same for a call already identified from these params; `stop` cuts a tool that can be
    // cut (the program tool) short.
    nlohmann::json dispatch_tool_call(const Principal& principal, const NamespaceContext& ns, const nlohmann::json* id,
                                      const nlohmann::json* params, const ToolCall& call, std::stop_token stop = {});
    // The same response as compact text, the tool's result written straight into it: byte for
    // byte what dumping dispatch_tool_call's tree gives.
    std::string dispatch_tool_call_text(const Principal& principal, const NamespaceContext& ns, const nlohmann::json* id,
                                        const nlohmann::json* params, const ToolCall& call, std::stop_token stop = {});
    // The chain without its envelope: the tool's result, or what refused the call.
    std::expected<ToolResult, CallRefusal> run_tool_call(const Principal& principal, const NamespaceContext& ns,
                                                         const nlohmann::json* params, const ToolCall& call, std::stop_token stop = {});

private:
    McpContext context_;
};

// The agent this server speaks for: VELLOMAR_AGENT_ID when set and not blank, else
// `[general] default_agent` of config.toml when it is a string, else "nimo".
std::string get_default_agent(const std::filesystem::path& home);

}  // namespace vellomar::mcp
