#include "gateway/assembly/live_agents.hpp"

#include "agent/agent_registry.hpp"
#include "core/async.hpp"
#include "gateway/handlers/agent_snapshots.hpp"
#include "gateway/runner/claude_runner.hpp"

namespace vellomar::gateway::assembly {

LiveAgents::LiveAgents(std::shared_ptr<handlers::AgentSnapshots> snapshots, const agent::AgentRegistry& start)
    : snapshots_(std::move(snapshots)), registry_(std::make_shared<runner::SharedAgentRegistry>(start)) {}

boost::asio::awaitable<void> LiveAgents::refresh() {
    if (!snapshots_) co_return;
    auto now = co_await snapshots_->fresh();
    if (!now) co_return;
    // Under one lock from the check to the copy: two refreshes never land out of order.
    auto level = [this, now = std::move(now)] {
        std::lock_guard lock(mu_);
        if (now == seen_) return;
        std::unique_lock write(registry_->mu);
        registry_->registry = *now;
        seen_ = now;
    };
    co_await core::on_blocking_pool(std::move(level));
}

}  // namespace vellomar::gateway::assembly
