// The policy chain every `tools/call` passes on both transports (external whitelist, scope, rate
// limit, clean-up of an external caller's arguments), then the namespace check, the routing
// table, the audit record of state-changing tools and the JSON-RPC answer. McpDispatcher also
// holds the process's shared handles: home, default agent, limiter, quota, memory engine.
#pragma once

#include "core/error.hpp"
#include "mcp/limits.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace vellomar::memory {
class SqliteMemoryEngine;
}

namespace vellomar::mcp {

struct Principal;
struct NamespaceContext;

// One record of a state-changing tool call.
struct ToolCallRecord {
    std::string_view agent_id;
    std::string_view tool_name;
    std::string_view params_summary;
    bool success;
};
using ToolCallAudit = std::function<void(const std::filesystem::path& home, const ToolCallRecord& record)>;

// Appends {"timestamp","agent_id","tool_name","params_summary","success"} to
// <home>/tool_calls.jsonl through the security audit; a failure is logged, never raised.
void append_tool_call_jsonl(const std::filesystem::path& home, const ToolCallRecord& record);

class McpDispatcher {
public:
    McpDispatcher(std::filesystem::path home, std::string default_agent,
                  std::uint64_t daily_limit = DailyQuota::DEFAULT_LIMIT, double rate_scale = 1.0);
    ~McpDispatcher();
    McpDispatcher(const McpDispatcher&) = delete;
    McpDispatcher& operator=(const McpDispatcher&) = delete;

    const std::filesystem::path& home() const { return home_; }
    const std::string& default_agent() const { return default_agent_; }
    RateLimiter& rate_limiter() { return limiter_; }
    DailyQuota& quota() { return quota_; }
    // <home>/memory.db, opened by the first tool that needs it so that a server whose session
    // never touches memory starts without it; a failed open is tried again by the next call.
    core::Result<memory::SqliteMemoryEngine*> memory();
    void set_audit(ToolCallAudit audit) { audit_ = std::move(audit); }

    // The whole chain for one call; always a complete JSON-RPC response carrying `id`.
    nlohmann::json dispatch_tool_call(const Principal& principal, const NamespaceContext& ns, const nlohmann::json* id,
                                      const nlohmann::json* params);

private:
    nlohmann::json handle_tools_call(const Principal& principal, const NamespaceContext& ns, const nlohmann::json* id,
                                     const nlohmann::json& params);

    std::filesystem::path home_;
    std::string default_agent_;
    RateLimiter limiter_;
    DailyQuota quota_;
    std::mutex memory_mutex_;
    std::shared_ptr<memory::SqliteMemoryEngine> memory_;
    ToolCallAudit audit_ = append_tool_call_jsonl;
};

bool is_audited_tool(std::string_view tool);
std::string build_params_summary(std::string_view tool, const nlohmann::json& args);

// The agent this server speaks for: VELLOMAR_AGENT_ID when set and not blank, else
// `[general] default_agent` of config.toml when it is a string, else "nimo".
std::string get_default_agent(const std::filesystem::path& home);

}  // namespace vellomar::mcp
