// One agent turn outside the chat channels (delegated messages, cron tasks, reminders): the
// turn's system prompt and open-task section, the file-guard hook, the route (the session pool,
// the local model, `claude` in print mode under rotated accounts, the Messages API), one retry
// on the fallback model, and the cost records. What a model call is made of (the command, the
// print run, the accounts, local offload, the pooled route) lives in gateway/model; its names
// are reachable here as before.
#pragma once

#include "agent/account_rotator.hpp"
#include "agent/agent_registry.hpp"
#include "core/agent_config/capabilities_config.hpp"
#include "gateway/model/accounts.hpp"
#include "gateway/model/direct_api.hpp"
#include "gateway/model/launcher.hpp"
#include "gateway/model/local_inference.hpp"
#include "gateway/model/print_route.hpp"
#include "gateway/model/pty_route.hpp"
#include "gateway/model/rotation.hpp"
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

using stores::RequestType;
using stores::TokenUsage;
using model::CallOutcome;
using model::EnvMap;
using model::ModelError;
using model::TextResult;
using model::TurnContext;

// The command and the print run (gateway/model/launcher.hpp, print_route.hpp).
using model::ALLOWED_TOOLS;
using model::call_claude_with_env;
using model::ClaudeReply;
using model::EXIT_WAIT_AFTER_OUTPUT;
using model::HARD_TIMEOUT;
using model::ModelRequest;
using model::prepare_print_command;
using model::PreparedCommand;
using model::PromptFile;
using model::CallOptions;

// The accounts (gateway/model/accounts.hpp).
using model::claude_logged_in;
using model::get_api_key;
using model::get_api_key_blocking;
using model::health_check_interval_secs;
using model::HEALTH_PROBE_DEFAULT_INTERVAL_SECS;
using model::HEALTH_PROBE_INITIAL_DELAY;
using model::HEALTH_PROBE_MIN_INTERVAL_SECS;
using model::health_probe_pass;
using model::ROTATOR_TTL;
using model::RotatorCache;
using model::run_health_probe;

// Local offload (gateway/model/local_inference.hpp).
using model::EngineBuild;
using model::EngineFactory;
using model::InferenceRequest;
using model::InferenceResponse;
using model::LOCAL_ENGINE_NOT_AVAILABLE;
using model::LocalInference;
using model::LocalInferenceEngine;
using model::ROUTER_ESCALATE_TO_CLOUD;

// The pooled-session route (gateway/model/pty_route.hpp).
using model::PTY_INVOKE_TIME_LIMIT;
using model::pty_runtime_route;
using model::PtyRoute;
using model::RuntimeMode;

// ---- Rotation loop ---------------------------------------------------------------------------

struct RotationRequest {
    std::filesystem::path home;
    std::string agent_id;
    std::string prompt;
    std::string model;
    std::string system_prompt;
    std::optional<core::CapabilitiesConfig> caps;
    std::optional<std::filesystem::path> work_dir;
    RequestType request_type = RequestType::Dispatch;
    bool bare_mode = false;
};

// How a success is charged (gateway/model/rotation.hpp).
using model::account_charge;

// The runner's rotator chooses the accounts (gateway/model/rotation.hpp's loop); successes are
// recorded in its cost store.
boost::asio::awaitable<TextResult> call_with_rotation(RotationRequest request, TurnContext ctx, RunnerContext& runner,
                                                      CallOptions options = {});

// ---- Direct Messages API with key lookup and cost record -------------------------------------

// gateway/model/direct_api.hpp; a runner's context is a model context.
using model::try_direct_api;

// ---- Agent turn ------------------------------------------------------------------------------

// The agent registry shared by the gateway's tasks; writers take the lock exclusively.
struct SharedAgentRegistry {
    explicit SharedAgentRegistry(agent::AgentRegistry r) : registry(std::move(r)) {}
    mutable std::shared_mutex mu;
    agent::AgentRegistry registry;
};

inline constexpr std::chrono::seconds INFERENCE_MODE_TTL{300};

// Everything a turn reaches outside itself; each has the real default (over the turn's runner),
// tests replace them.
struct TurnDeps {
    std::shared_ptr<PtyRoute> pty;  // none: the pooled route is absent
    std::function<boost::asio::awaitable<TextResult>(RotationRequest, TurnContext)> claude;
    std::function<boost::asio::awaitable<TextResult>(std::optional<std::string> dynamic_text, std::filesystem::path home,
                                                     std::string agent_id, std::string prompt, std::string model,
                                                     std::string system_prompt, RequestType request_type)>
        direct;
    std::function<boost::asio::awaitable<TextResult>(std::filesystem::path home, std::string prompt, std::string system_prompt,
                                                     std::optional<std::string> model)>
        local;
    std::function<std::filesystem::path()> vellomar_bin;  // empty: core::resolve_vellomar_bin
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
boost::asio::awaitable<TextResult> call_claude_for_agent_with_type(RunnerContext& runner, std::filesystem::path home,
                                                                   std::string agent_id, std::string prompt,
                                                                   std::shared_ptr<SharedAgentRegistry> registry,
                                                                   RequestType request_type, TurnContext ctx = {},
                                                                   TurnDeps deps = {});

}  // namespace vellomar::gateway::runner
