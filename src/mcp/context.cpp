#include "mcp/context.hpp"

#include "core/runtime.hpp"
#include "inference/llamafile.hpp"
#include "memory/sqlite_memory_engine.hpp"
#include "memory/wiki/trust_store.hpp"
#include "mcp/odoo_pool.hpp"
#include "net/http_client.hpp"
#include "security/audit.hpp"
#include "stores/cost_telemetry.hpp"
#include "stores/message_queue.hpp"

#include <fmt/core.h>

namespace vellomar::mcp {

void append_tool_call_jsonl(const std::filesystem::path& home, const ToolCallRecord& r) {
    // The security audit's writer: the file owner-only, its lock and its rotation, which the
    // action-claim verifier relies on when it reads the calls back.
    security::append_tool_call(home, r.agent_id, r.tool_name, r.params_summary, r.success);
}

McpContext::McpContext(std::filesystem::path home, std::string default_agent, std::uint64_t daily_limit,
                       double rate_scale, core::MonoClock rate_clock)
    : home_(std::move(home)), default_agent_(std::move(default_agent)), limiter_(rate_scale, std::move(rate_clock)),
      quota_(daily_limit),
      trust_(std::make_shared<memory::wiki::TrustStoreSlot>()) {}

McpContext::~McpContext() = default;

const net::HttpClient& McpContext::http() {
    std::lock_guard lock(shared_mutex_);
    if (!http_) http_ = std::make_unique<net::HttpClient>();
    return *http_;
}

core::Runtime& McpContext::runtime() {
    std::lock_guard lock(shared_mutex_);
    if (runtime_) return *runtime_;
    if (!own_runtime_) own_runtime_ = std::make_unique<core::Runtime>(1);
    return *own_runtime_;
}

void McpContext::set_runtime(core::Runtime* runtime) {
    std::lock_guard lock(shared_mutex_);
    runtime_ = runtime;
}

OdooConnectorPool& McpContext::odoo_pool() {
    std::lock_guard lock(shared_mutex_);
    if (!odoo_pool_)
        odoo_pool_ = std::make_unique<OdooConnectorPool>([this](const OdooConfig& settings, std::string secret) {
            return runtime().block_on(OdooConnector::connect(settings, std::move(secret), http()));
        });
    return *odoo_pool_;
}

core::Result<memory::SqliteMemoryEngine*> McpContext::memory() {
    std::lock_guard lock(memory_mutex_);
    if (!memory_) {
        auto opened = memory::SqliteMemoryEngine::open(home_ / "memory.db");
        if (!opened)
            return core::fail(core::Error::memory(fmt::format("Failed to open memory DB: {}", opened.error().to_string())));
        memory_ = std::move(*opened);
    }
    return memory_.get();
}

std::shared_ptr<stores::MessageQueue> McpContext::message_queue() {
    std::lock_guard lock(queue_mutex_);
    if (!queue_) {
        if (auto attached = stores::MessageQueue::attach(home_)) queue_ = std::move(*attached);
    }
    return queue_;
}

std::shared_ptr<stores::CostTelemetry> McpContext::cost_telemetry() {
    std::lock_guard lock(telemetry_mutex_);
    if (!telemetry_) {
        if (auto opened = stores::CostTelemetry::open(home_ / "cost_telemetry.db")) telemetry_ = std::move(*opened);
    }
    return telemetry_;
}

}  // namespace vellomar::mcp
