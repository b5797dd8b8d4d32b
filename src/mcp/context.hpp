// The process's shared handles every tool call borrows: home, the agent this server speaks for,
// the rate limiter, the daily quota, the memory engine and the audit sink. One per server
// process, built at start and shared by every call on both transports; handlers reach it through
// their ToolContext and never see the dispatcher.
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

namespace vellomar::stores {
class MessageQueue;
class CostTelemetry;
}
namespace vellomar::memory {
class SqliteMemoryEngine;
}
namespace vellomar::memory::wiki {
class TrustStoreSlot;
}
namespace vellomar::core {
class Runtime;
}
namespace vellomar::net {
class HttpClient;
}
namespace vellomar::inference {
class LlamafileManager;
}

namespace vellomar::mcp {

class OdooConnectorPool;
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

// One `tools/call` (params: `name`, `arguments`) through the process's whole dispatch as this
// caller, giving the JSON-RPC answer.
using ToolDispatch =
    std::function<nlohmann::json(const Principal& caller, const NamespaceContext& ns, const nlohmann::json& params)>;

// Appends {"timestamp","agent_id","tool_name","params_summary","success"} to
// <home>/tool_calls.jsonl through the security audit; a failure is logged, never raised.
void append_tool_call_jsonl(const std::filesystem::path& home, const ToolCallRecord& record);

class McpContext {
public:
    McpContext(std::filesystem::path home, std::string default_agent,
               std::uint64_t daily_limit = DailyQuota::DEFAULT_LIMIT, double rate_scale = 1.0,
               core::MonoClock rate_clock = core::system_mono_clock());
    ~McpContext();
    McpContext(const McpContext&) = delete;
    McpContext& operator=(const McpContext&) = delete;

    const std::filesystem::path& home() const { return home_; }
    const std::string& default_agent() const { return default_agent_; }
    RateLimiter& rate_limiter() { return limiter_; }
    DailyQuota& quota() { return quota_; }
    // <home>/memory.db, opened by the first tool that needs it so that a server whose session
    // never touches memory starts without it; a failed open is tried again by the next call.
    core::Result<memory::SqliteMemoryEngine*> memory();
    // The process's own wiki trust store, when something of this process opened it; the trust
    // tools read the file without the writer's lock otherwise.
    memory::wiki::TrustStoreSlot& trust() { return *trust_; }
    // This process's one connection to the gateway's message_queue.db, attached by the first tool
    // that queues a message; none when the file cannot be opened (tried again by the next call).
    std::shared_ptr<stores::MessageQueue> message_queue();
    // <home>/cost_telemetry.db for the cost tools, opened by the first that reads it; none when it
    // cannot be opened (tried again by the next call).
    std::shared_ptr<stores::CostTelemetry> cost_telemetry();

    // The one outgoing HTTP client of the process's tools (30 s per request unless a request says
    // otherwise), made on first use.
    const net::HttpClient& http();
    // The runtime synchronous handlers block on for their awaitables: the server's own when one
    // was handed in (`vellomar http-server`), else a one-thread runtime made on first use, so a
    // stdio session that never needs one starts without it. Handlers run off the io threads
    // (stdio reader, blocking pool), where blocking on it is allowed.
    core::Runtime& runtime();
    void set_runtime(core::Runtime* runtime);
    // The process's Odoo connections, made on first use; connects block on runtime() with http().
    OdooConnectorPool& odoo_pool();
    // The llamafile manager that llamafile_start and llamafile_stop share: a started server runs
    // until llamafile_stop or the end of this process. Read and replaced under the mutex.
    std::mutex& kept_llamafile_mutex() { return llamafile_mutex_; }
    std::shared_ptr<inference::LlamafileManager>& kept_llamafile() { return llamafile_; }

    void set_audit(ToolCallAudit audit) { audit_ = std::move(audit); }
    void audit(const ToolCallRecord& record) const { audit_(home_, record); }

    // Set by the dispatcher that owns this context, so that a tool which calls tools back on its
    // caller's behalf (a sandboxed program's tool-call socket) passes the same policy chain.
    void set_tool_dispatch(ToolDispatch dispatch) { dispatch_ = std::move(dispatch); }
    const ToolDispatch& tool_dispatch() const { return dispatch_; }

private:
    std::filesystem::path home_;
    std::string default_agent_;
    RateLimiter limiter_;
    DailyQuota quota_;
    std::mutex memory_mutex_;
    std::shared_ptr<memory::SqliteMemoryEngine> memory_;
    std::mutex queue_mutex_;
    std::shared_ptr<stores::MessageQueue> queue_;
    std::mutex telemetry_mutex_;
    std::shared_ptr<stores::CostTelemetry> telemetry_;
    ToolCallAudit audit_ = append_tool_call_jsonl;
    ToolDispatch dispatch_;
    std::mutex shared_mutex_;
    std::unique_ptr<net::HttpClient> http_;
    core::Runtime* runtime_ = nullptr;
    std::unique_ptr<core::Runtime> own_runtime_;
    std::unique_ptr<OdooConnectorPool> odoo_pool_;
    std::mutex llamafile_mutex_;
    std::shared_ptr<inference::LlamafileManager> llamafile_;
    std::shared_ptr<memory::wiki::TrustStoreSlot> trust_;
};

}  // namespace vellomar::mcp
