// One agent turn outside the chat channels (delegated messages, cron tasks, reminders): the
// turn's system prompt and open-task section, the file-guard hook, the route (the session pool,
// the local model, `claude` in print mode under rotated accounts, the Messages API), one retry
// on the fallback model, and the cost records. What a model call is made of (the command, the
// print run, the accounts, local offload, the pooled route) lives in gateway/model, under its
// own names.
#pragma once

#include "agent/agent_registry.hpp"
#include "core/agent_config/capabilities_config.hpp"
#include "core/agent_config/container_config.hpp"
#include "core/agent_config/model_config.hpp"
#include "gateway/model/call_options.hpp"
#include "gateway/model/claude_reply.hpp"
#include "gateway/model/model_request.hpp"
#include "gateway/model/turn_context.hpp"
#include "gateway/runner/turn_prompt.hpp"
#include "stores/cost_telemetry.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::gateway::runner {

// What the runner keeps between turns of one process (runner_context.hpp).
struct RunnerContext;

// ---- Rotation loop ---------------------------------------------------------------------------

struct RotationRequest {
    std::filesystem::path home;
    std::string agent_id;
    std::string prompt;
    std::string model;
    std::string system_prompt;
    std::optional<core::CapabilitiesConfig> caps;
    std::optional<std::filesystem::path> work_dir;
    stores::RequestType request_type = stores::RequestType::Dispatch;
    bool bare_mode = false;
    // Set: the agent's pooled route, its session started with this prompt's lasting part and
    // sent the rest with the message (an API-key account's attempt runs once in a terminal, as
    // a chat's does); within the pooled route's limit.
    std::optional<model::PooledPrompt> pooled;
    // The agent's folder, where the command maker installs its file guard; none for a turn of an
    // agent without one.
    std::optional<std::filesystem::path> agent_dir;
};

// The runner's rotator chooses the accounts (gateway/model/rotation.hpp's loop); successes are
// recorded in its cost store.
boost::asio::awaitable<model::ModelResult> call_with_rotation(RotationRequest request, model::TurnContext ctx, RunnerContext& runner,
                                                              model::CallOptions options = {});

// ---- Agent turn ------------------------------------------------------------------------------

// The agent registry shared by the gateway's tasks; writers take the lock exclusively.
struct SharedAgentRegistry {
    explicit SharedAgentRegistry(agent::AgentRegistry r) : registry(std::move(r)) {}
    mutable std::shared_mutex mu;
    agent::AgentRegistry registry;
};

inline constexpr std::chrono::seconds INFERENCE_MODE_TTL{300};

// Everything a turn reaches outside itself; each has the real default (over the turn's runner),
// tests replace them. `claude` takes the pooled route too (RotationRequest::pooled), which an
// agent asking for it takes once the process has its PTY runtime.
struct TurnDeps {
    std::function<boost::asio::awaitable<model::ModelResult>(RotationRequest, model::TurnContext)> claude;
    std::function<boost::asio::awaitable<model::ModelResult>(std::optional<std::string> dynamic_text, std::filesystem::path home,
                                                      std::string agent_id, std::string prompt, std::string model,
                                                      std::string system_prompt, stores::RequestType request_type)>
        direct;
    std::function<boost::asio::awaitable<model::ModelResult>(std::filesystem::path home, std::string prompt, std::string system_prompt,
                                                      std::optional<std::string> model)>
        local;
};

// `[general] inference_mode` of config.toml ("hybrid" when absent or not text), read at most
// every 300 s.
class InferenceModeCache {
public:
    std::string get_blocking(const std::filesystem::path& home);
    void reset();

private:
    std::mutex mu_;
    std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> entry_;
};

// What TurnDeps leaves empty comes from `runner`: its rotator and cost store, its Messages API
// endpoint, its local engine and its inference-mode cache.
boost::asio::awaitable<model::ModelResult> call_claude_for_agent_with_type(RunnerContext& runner, std::filesystem::path home,
                                                                   std::string agent_id, std::string prompt,
                                                                   std::shared_ptr<SharedAgentRegistry> registry,
                                                                   stores::RequestType request_type, model::TurnContext ctx = {},
                                                                   TurnDeps deps = {});

// What a turn takes of its agent's registry entry, copied out under the lock once and handed
// down: its models, tools, bare mode and base prompt (built for the turn's ids), its container
// and its folder.
struct TurnSettings {
    std::string name;
    std::string primary;
    std::string fallback;
    std::optional<core::LocalModelConfig> local;
    std::string api_mode;
    core::CapabilitiesConfig caps;
    bool bare_mode = false;
    std::string base_prompt;
    core::ContainerConfig container;
    std::filesystem::path dir;
    // `[runtime] pty_pool_enabled` as the registry read it with the rest.
    bool pty_pool_enabled = false;
};

// The agent `agent_id` ("default": the main agent) read under the registry's read lock, or none
// when the registry has no such agent. Blocking (the base prompt reads the agent's files).
std::optional<TurnSettings> read_turn_settings(const SharedAgentRegistry& registry, const std::string& agent_id,
                                              const model::TurnContext& ctx, const TurnPromptHooks& prompt);

// The turn of call_claude_for_agent_with_type for settings read before it (a dispatched turn's,
// read once by the dispatcher).
boost::asio::awaitable<model::ModelResult> call_claude_for_agent_with_settings(RunnerContext& runner, std::filesystem::path home,
                                                                       std::string agent_id, std::string prompt, TurnSettings settings,
                                                                       stores::RequestType request_type, model::TurnContext ctx = {},
                                                                       TurnDeps deps = {});

}  // namespace vellomar::gateway::runner
