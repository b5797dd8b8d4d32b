// The agents at the start: the registry the services and the dashboard share, the file guard in
// every agent directory, and each agent's .mcp.json.
#include "gateway/assembly/steps.hpp"
#include "gateway/handlers/state.hpp"
#include "gateway/assembly/live_agents.hpp"

#include "agent/agent_hook_installer.hpp"
#include "agent/agent_registry.hpp"
#include "agent/mcp_config.hpp"
#include "agent/prompt_file.hpp"
#include "core/async.hpp"
#include "core/dir_build.hpp"
#include "core/blocking_pool.hpp"
#include "core/claude_locate.hpp"
#include "core/log.hpp"
#include "stores/evolution_reliability.hpp"
#include "gateway/handlers/agent_snapshots.hpp"
#include "gateway/handlers/registry.hpp"
#include "gateway/server/app_state.hpp"

#include <chrono>
#include <future>
#include <utility>
#include <vector>

namespace vellomar::gateway::assembly {

namespace {

std::shared_ptr<agent::AgentRegistry> scanned_registry(const std::filesystem::path& home,
                                                       const std::vector<agent::PendingAgent>& pending = {}) {
    // What a wizard or a build killed midway left staged, now that it cannot be finished, and the
    // system prompts of runs killed with their process.
    core::remove_abandoned_builds(home / "agents");
    agent::remove_dead_runs_prompt_files();
    auto registry = std::make_shared<agent::AgentRegistry>(home / "agents");
    if (auto scanned = registry->scan(pending); !scanned)
        log::warn(START_TARGET, "Failed to scan agents directory: {}", scanned.error().to_string());
    return registry;
}

}  // namespace

class AgentsAhead {
public:
    using Read = std::pair<std::shared_ptr<agent::AgentRegistry>, std::vector<log::HeldLine>>;
    explicit AgentsAhead(std::future<Read> read) : read_(std::move(read)) {}
    // Blocking: the registry, its scan's log lines given out now. Once.
    std::shared_ptr<agent::AgentRegistry> take() {
        auto [registry, lines] = read_.get();
        log::replay(lines);
        return registry;
    }
    void wait() const {
        if (read_.valid()) read_.wait();
    }
    bool done() const { return read_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

private:
    std::future<Read> read_;
};

namespace {

AgentsAhead::Read read_agents(const std::filesystem::path& home, const std::vector<agent::PendingAgent>& pending) {
    log::Hold hold;
    auto registry = scanned_registry(home, pending);
    return {std::move(registry), hold.release()};
}

}  // namespace

AgentsWhenStaged read_agents_when_staged(const std::filesystem::path& home) {
    auto reading = std::make_shared<std::promise<AgentsAhead::Read>>();
    AgentsWhenStaged when;
    when.ahead = std::make_shared<AgentsAhead>(reading->get_future());
    when.start = [home, reading](std::optional<agent::PendingAgent> pending) {
        std::vector<agent::PendingAgent> agents;
        if (pending) agents.push_back(std::move(*pending));
        core::post_beside([home, reading, agents = std::move(agents)] {
            try {
                reading->set_value(read_agents(home, agents));
            } catch (...) {
                reading->set_exception(std::current_exception());
            }
        });
    };
    return when;
}

void wait(AgentsAhead& ahead) { ahead.wait(); }

// The agent registry the services and the dashboard share.
StepResult scan_agents(GatewayContext& ctx) {
    std::shared_ptr<agent::AgentRegistry> registry;
    // A read that is over is taken here; one still going is waited for on the pool.
    if (auto ahead = ctx.params.agents_ahead)
        registry = ahead->done() ? ahead->take() : co_await core::on_blocking_pool([ahead] { return ahead->take(); });
    else
        registry = co_await core::on_blocking_pool([home = ctx.params.home] { return scanned_registry(home); });
    ctx.services_ctx.registry = registry;
    handlers::fill_state(*ctx.state, std::make_shared<const agent::AgentRegistry>(*registry));
    ctx.services_ctx.agents_now = [snapshots = ctx.state->families.find<handlers::AgentSnapshots>()] { return snapshots->current(); };
    ctx.services_ctx.live_agents = std::make_shared<LiveAgents>(ctx.state->families.find<handlers::AgentSnapshots>(), *registry);
    ctx.state->reliability = [](const std::filesystem::path& h, const std::string& agent,
                                std::uint32_t days) -> std::expected<std::string, std::string> {
        auto summary = stores::evolution::reliability_summary_for(h, stores::evolution::resolve_default_dir(), agent, days);
        if (!summary) return std::unexpected(summary.error());
        return stores::evolution::to_json(*summary);
    };
    co_return ok();
}

// The file guard in every agent directory, so that a `claude` started there outside a gateway
// turn is guarded too; the gateway's own turns do not wait for it, so it comes after the ready
// flag.
StepResult install_file_guards(GatewayContext& ctx) {
    auto install = [home = ctx.params.home] {
        (void)agent::install_hooks_for_all_agents(home, core::resolve_vellomar_bin());
    };
    co_await core::on_blocking_pool(std::move(install));
    co_return ok();
}

StepResult fix_mcp_paths(GatewayContext& ctx) {
    auto fix = [agents = ctx.params.home / "agents"] { return agent::ensure_mcp_absolute_paths_all(agents); };
    if (const auto count = co_await core::on_blocking_pool(std::move(fix)); count > 0)
        log::emit(log::Level::Info, START_TARGET, "Fixed/created .mcp.json for agent MCP server discovery",
                  {{"count", std::to_string(count)}});
    co_return ok();
}

}  // namespace vellomar::gateway::assembly
