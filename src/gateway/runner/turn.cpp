// One agent turn for the dispatcher and the schedulers: look the agent up, build its prompt,
// hand its folder down for its file guard, choose the route, fall back to the second model once.
#include "gateway/runner/claude_runner.hpp"

#include "agent/account_rotator.hpp"
#include "core/async.hpp"
#include "core/claude_locate.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/milestone.hpp"
#include "core/record_io.hpp"
#include "cli_runtime/pty_runtime.hpp"
#include "gateway/model/llm_fallback.hpp"
#include "gateway/model/route_chain.hpp"
#include "gateway/runner/runner_context.hpp"

#include <fmt/core.h>

namespace vellomar::gateway::runner {

namespace {

using model::CallOutcome;
using model::ModelError;
using model::ModelResult;
using model::TurnContext;
using stores::RequestType;

constexpr std::string_view TURN_TARGET = "vellomar_gateway::claude_runner";

std::optional<std::filesystem::path> agent_dir_of(const std::filesystem::path& home, std::string_view agent_id) {
    // The id comes from outside (a delegated message, a task): it must name a directory below
    // agents/, never a path elsewhere.
    auto dir = core::checked_join(home / "agents", agent_id);
    if (!dir) return std::nullopt;
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(*dir, ec))) return std::nullopt;
    return *dir;
}

void warn_fields(std::string_view message, std::initializer_list<log::Field> fields) {
    log::emit(log::Level::Warn, TURN_TARGET, message, fields);
}
void info_fields(std::string_view message, std::initializer_list<log::Field> fields) {
    log::emit(log::Level::Info, TURN_TARGET, message, fields);
}

TurnDeps with_defaults(TurnDeps deps, RunnerContext& runner) {
    if (!deps.claude)
        deps.claude = [&runner](RotationRequest r, TurnContext c) { return call_with_rotation(std::move(r), std::move(c), runner); };
    if (!deps.direct)
        deps.direct = [&runner](std::optional<std::string> dynamic_text, std::filesystem::path home, std::string agent_id,
                                std::string prompt, std::string model, std::string system_prompt, RequestType request_type) {
            return model::try_direct_api(runner, std::move(dynamic_text), std::move(home), std::move(agent_id), std::move(prompt),
                                  std::move(model), std::move(system_prompt), request_type);
        };
    if (!deps.local)
        deps.local = [&runner](std::filesystem::path home, std::string prompt, std::string system_prompt,
                               std::optional<std::string> model) {
            return runner.local.call(std::move(home), std::move(prompt), std::move(system_prompt), std::move(model));
        };
    return deps;
}

}  // namespace

std::string InferenceModeCache::get_blocking(const std::filesystem::path& home) {
    {
        std::lock_guard lock(mu_);
        if (entry_ && std::chrono::steady_clock::now() - entry_->second < INFERENCE_MODE_TTL) return entry_->first;
    }
    std::string mode = "hybrid";
    auto config = agent::read_config_table(home);
    if (const auto* general = core::record::find(config, "general"))
        if (const auto* m = core::record::find(*general, "inference_mode"); m != nullptr && m->kind == core::tree::Node::Kind::String)
            mode = m->text;
    std::lock_guard lock(mu_);
    entry_.emplace(mode, std::chrono::steady_clock::now());
    return mode;
}

void InferenceModeCache::reset() {
    std::lock_guard lock(mu_);
    entry_.reset();
}

std::optional<TurnSettings> read_turn_settings(const SharedAgentRegistry& registry, const std::string& agent_id, const TurnContext& ctx,
                                              const TurnPromptHooks& prompt) {
    std::shared_lock lock(registry.mu);
    const auto* agent = agent_id == "default" ? registry.registry.main_agent() : registry.registry.get(agent_id);
    if (agent == nullptr) return std::nullopt;
    std::optional<PromptContext> context;
    if (ctx.turn_id) context = PromptContext{agent_id, *ctx.turn_id, ctx.session_id};
    const auto& cfg = agent->config;
    return TurnSettings{.name = agent->name(),
                        .primary = cfg.model.preferred,
                        .fallback = cfg.model.fallback,
                        .local = cfg.model.local,
                        .api_mode = cfg.model.api_mode,
                        .caps = cfg.capabilities,
                        .bare_mode = cfg.prompt.cli_bare_mode,
                        .base_prompt = build_system_prompt(*agent, context, prompt),
                        .container = cfg.container,
                        .dir = agent->dir,
                        .pty_pool_enabled = agent->pty_pool_enabled};
}

boost::asio::awaitable<ModelResult> call_claude_for_agent_with_type(RunnerContext& runner, std::filesystem::path home,
                                                                   std::string agent_id, std::string prompt,
                                                                   std::shared_ptr<SharedAgentRegistry> registry,
                                                                   RequestType request_type, TurnContext ctx, TurnDeps deps) {
    // 1-4: the agent's settings and base prompt under the registry's read lock.
    auto found = co_await core::on_blocking_pool([&] { return read_turn_settings(*registry, agent_id, ctx, runner.prompt); });
    if (!found) co_return std::unexpected(ModelError{fmt::format("Agent '{}' not found in registry", agent_id), CallOutcome::Unknown});
    co_return co_await call_claude_for_agent_with_settings(runner, std::move(home), std::move(agent_id), std::move(prompt), std::move(*found),
                                                           request_type, std::move(ctx), std::move(deps));
}

boost::asio::awaitable<ModelResult> call_claude_for_agent_with_settings(RunnerContext& runner, std::filesystem::path home,
                                                                       std::string agent_id, std::string prompt, TurnSettings settings,
                                                                       RequestType request_type, TurnContext ctx, TurnDeps deps) {
    deps = with_defaults(std::move(deps), runner);
    const TurnSettings s = std::move(settings);

    // 5-6: the task section and the pooled route. The agent's folder goes down with the call:
    // the command maker installs its file guard there, as the route's row requires.
    if (auto opening = runner.prompt.task_board_opening()) co_await core::wait_for(*opening);
    auto tasks_section = co_await core::on_blocking_pool([&] { return build_pending_tasks_section(home, agent_id, runner.prompt); });
    const auto agent_dir = agent_dir_of(home, agent_id);

    // 7-8.
    const std::string turn_prompt = tasks_section ? s.base_prompt + "\n\n---\n\n" + *tasks_section : s.base_prompt;
    // The pooled route, as the agent's settings were read; whether the process has a runtime is
    // looked at when the turn runs: the gateway's PTY step publishes it once it has started, and
    // a turn before that (or with none in the process) runs fresh. A turn in a worktree runs
    // there, where a pooled session (in the agent's folder) would not.
    if (s.pty_pool_enabled && !cli_runtime::is_pty_pool_disabled_globally() && agent_dir && !ctx.worktree_path &&
        std::atomic_load(&runner.pty)) {
        info_fields("dispatcher: short-circuit through PTY pool (skipping local offload + hybrid routing)",
                    {{"agent", s.name}, {"mode", "pty_pool"}});
        // The session is the agent; its open tasks change from turn to turn and go with the
        // message. No other route and no fallback model follow a pooled turn.
        co_return co_await deps.claude(RotationRequest{home, agent_id, prompt, s.primary, turn_prompt, s.caps, *agent_dir, request_type,
                                                       s.bare_mode, model::PooledPrompt{s.base_prompt, tasks_section.value_or("")},
                                                       agent_dir},
                                       ctx);
    }
    const auto mode = co_await core::on_blocking_pool([&] { return runner.inference_mode.get_blocking(home); });
    const std::optional<std::string> local_model = s.local ? std::optional<std::string>(s.local->model) : std::nullopt;
    // Without an agent directory only a worktree can give the child a working directory.
    const auto work_dir = effective_work_dir(agent_dir.value_or(std::filesystem::path()), ctx);

    auto claude_call = [&](std::string model) {
        return deps.claude(RotationRequest{home, agent_id, prompt, std::move(model), turn_prompt, s.caps, work_dir, request_type, s.bare_mode,
                                           std::nullopt, agent_dir},
                           ctx);
    };
    auto direct_call = [&](std::string model) {
        return deps.direct(tasks_section, home, agent_id, prompt, std::move(model), s.base_prompt, request_type);
    };
    // 13: one retry on the fallback model, never chained.
    auto fallback = [&](std::string_view message, bool direct, ModelError error) -> boost::asio::awaitable<ModelResult> {
        warn_fields(message, {{"primary", s.primary}, {"fallback", s.fallback}, {"error", error.text}});
        co_await model::emit_llm_fallback_audit(home, agent_id, s.primary, s.fallback, error.text);
        // Two statements: g++ 12 mishandles a co_await inside each arm of a conditional.
        ModelResult second = std::unexpected(ModelError());
        if (direct) second = co_await direct_call(s.fallback);
        else second = co_await claude_call(s.fallback);
        if (second) co_return second;
        co_return std::unexpected(second.error().reworded(fmt::format("Primary model ({}) failed: {}; Fallback model ({}) also failed: {}",
                                                                      s.primary, error.text, s.fallback, second.error().text)));
    };
    auto falls_back = [&](const ModelError& error) {
        return !ctx.stop.stop_requested() && agent::is_fallback_outcome(error.outcome) &&
               model::should_attempt_model_fallback(s.primary, s.fallback);
    };

    using model::ChainRoute;
    using model::ChainStep;
    auto local_step = [&](bool offload) {
        return ChainStep{ChainRoute::Local, [&, offload](const std::optional<ModelError>&) -> boost::asio::awaitable<ModelResult> {
                             auto local = co_await deps.local(home, prompt, turn_prompt, local_model);
                             if (local) {
                                 if (offload) info_fields("Query served by local model (cost saved)", {{"agent", s.name}});
                                 co_return local;
                             }
                             if (!offload)
                                 co_return std::unexpected(local.error().reworded(
                                     fmt::format("Agent '{}' is in local-only mode but inference failed: {}. Fix local "
                                                 "model setup or switch to 'hybrid' mode in config.toml.",
                                                 s.name, local.error().text)));
                             if (local.error().outcome == CallOutcome::Escalated)
                                 info_fields("Router: query too complex → escalating to SDK", {{"agent", s.name}});
                             else
                                 warn_fields("Local offload failed → escalating to SDK", {{"agent", s.name}, {"error", local.error().text}});
                             co_return local;
                         }};
    };
    // A route's failure worth it gets one retry on the fallback model, and then the chain ends.
    bool fell_back = false;
    auto with_fallback = [&](bool direct, std::string_view message) {
        return [&, direct, message](const std::optional<ModelError>&) -> boost::asio::awaitable<ModelResult> {
            // Two statements: g++ 12 mishandles a co_await inside each arm of a conditional.
            ModelResult first = std::unexpected(ModelError());
            if (direct) first = co_await direct_call(s.primary);
            else first = co_await claude_call(s.primary);
            if (first || !falls_back(first.error())) co_return first;
            fell_back = true;
            co_return co_await fallback(message, direct, first.error());
        };
    };

    // The rows of the route table by inference mode: 9 local only, 10 `claude` only, 11 hybrid
    // (local offload when asked for, `claude`, the Messages API), 12 the Messages API.
    std::vector<ChainStep> steps;
    if (mode == "local") {
        steps.push_back(local_step(false));
    } else if (mode == "claude") {
        info_fields("Claude-only mode", {{"agent", s.name}, {"model", s.primary}});
        steps.push_back({ChainRoute::Cli, with_fallback(false, "LLM timeout/overloaded — attempting model fallback (claude mode)")});
    } else {
        std::string api_mode = s.api_mode;
        if (api_mode != "cli" && api_mode != "direct" && api_mode != "auto") {
            warn_fields("Unrecognized api_mode in agent.toml — expected cli/direct/auto, defaulting to cli",
                        {{"agent", s.name}, {"api_mode", api_mode}});
            api_mode = "cli";
        }
        if (s.local) {
            const bool adaptive = runner.adaptive.should_prefer_local(agent_id);
            const char* reason = adaptive ? "adaptive-override" : s.local->use_router ? "router-driven" : s.local->prefer_local ? "prefer-local" : nullptr;
            if (reason != nullptr) {
                info_fields("Trying local offload", {{"agent", s.name}, {"local_model", s.local->model}, {"reason", reason}});
                steps.push_back(local_step(true));
            }
        }
        if (api_mode != "direct") {
            auto cli = with_fallback(false, "LLM timeout/overloaded — attempting model fallback via CLI (hybrid mode)");
            auto attempt = [&, cli](const std::optional<ModelError>& before) -> boost::asio::awaitable<ModelResult> {
                info_fields("Calling Claude CLI (SDK primary)", {{"agent", s.name}, {"model", s.primary}});
                co_return co_await cli(before);
            };
            // Only `auto` goes on to the Messages API, and only when every account was limited.
            auto goes_on = [&, api_mode](const ModelError& error) {
                if (fell_back || api_mode != "auto") return false;
                if (error.outcome != CallOutcome::RateLimit && error.outcome != CallOutcome::Overloaded) return false;
                warn_fields("All CLI accounts rate-limited → trying Direct API fallback", {{"agent", s.name}});
                return true;
            };
            steps.push_back({ChainRoute::Cli, attempt, goes_on});
        }
        auto direct = with_fallback(true, "LLM Direct API timeout/overloaded — attempting model fallback");
        auto attempt = [&, direct](const std::optional<ModelError>& before) -> boost::asio::awaitable<ModelResult> {
            info_fields("Trying Direct API (API Key fallback)", {{"agent", s.name}, {"model", s.primary}});
            co_return co_await direct(before);
        };
        steps.push_back({ChainRoute::Sdk, attempt});
    }
    // A stopped turn tries no other route, and what a route gave as it was stopped is not its
    // answer.
    for (auto& step : steps)
        step.goes_on = [stop = ctx.stop, goes_on = std::move(step.goes_on)](const ModelError& error) {
            return !stop.stop_requested() && (!goes_on || goes_on(error));
        };
    auto end = co_await model::run_route_chain(std::move(steps));
    if (ctx.stop.stop_requested()) co_return std::unexpected(ModelError(std::string("turn stopped"), CallOutcome::Stopped));
    co_return std::move(end.result);
}

}  // namespace vellomar::gateway::runner
