#include "gateway/dispatch/sandbox_dispatch.hpp"

#include "agent/mcp_config.hpp"
#include "container/engine_client.hpp"
#include "container/one_shot.hpp"
#include "agent/claude_command.hpp"
#include "container/sandbox.hpp"
#include "core/async.hpp"
#include "core/docker_probe.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "gateway/model/accounts.hpp"
#include "gateway/model/rotation.hpp"
#include "stores/message_queue.hpp"
#include "core/utf8.hpp"

#include <fmt/core.h>

#include <shared_mutex>

namespace vellomar::gateway::dispatch {

namespace {

constexpr std::size_t SANDBOX_STDERR_CHARS = 200;
// Of each stream, what a turn its limit ended reports of its output so far.
constexpr std::size_t SANDBOX_OUTPUT_CHARS = 4000;
// The last line of standard error after a time limit, as the program tool words it.
constexpr std::string_view TIMED_OUT_LINE = "Script execution timed out";
constexpr std::string_view RECOVERY_TARGET = "vellomar_gateway::dispatcher";
constexpr std::chrono::seconds RECOVERY_LIMIT{30};

// A turn its limit ended, reported as the program tool reports a program its limit ended: the
// output so far, then the time-out as standard error's last line.
std::string timed_out_text(const SandboxResult& ran) {
    std::string err(core::utf8::first_chars(ran.stderr_text, SANDBOX_OUTPUT_CHARS));
    if (!err.empty() && !err.ends_with('\n')) err += '\n';
    err += TIMED_OUT_LINE;
    return fmt::format("Sandbox exited with code 124\n--- stdout ---\n{}\n--- stderr ---\n{}",
                       core::utf8::first_chars(ran.stdout_text, SANDBOX_OUTPUT_CHARS), err);
}

}  // namespace

bool SandboxRunner::engine_answers_ping() {
    auto endpoint = core::docker_connect_with_local_defaults();
    return endpoint && core::docker_ping(*endpoint, std::chrono::seconds(2)).has_value();
}

std::filesystem::path sandbox_secrets_root(const std::filesystem::path& home) { return home / "sandbox-secrets"; }

boost::asio::awaitable<void> recover_sandbox_leftovers(std::filesystem::path home, stores::MessageQueue* queue) {
    auto sweep = [root = sandbox_secrets_root(home)] { container::remove_orphaned_dirs(root); };
    co_await core::on_blocking_pool(std::move(sweep));
    auto local = container::EngineClient::local();
    if (!local) co_return;
    // A short limit: an engine that hangs must not hold the dispatcher's start.
    container::EngineClient client(local->socket(), RECOVERY_LIMIT);
    auto removed = co_await container::remove_leftover_containers(client);
    if (!removed) {
        log::emit(log::Level::Warn, RECOVERY_TARGET, fmt::format("Could not look for containers left by a stopped gateway: {}", removed.error()));
        co_return;
    }
    for (const auto& left : *removed) {
        const auto turn = left.labels.find(std::string(container::TURN_LABEL));
        if (turn == left.labels.end() || turn->second.empty() || left.was_running || !queue) continue;
        auto fail = [queue, id = turn->second] {
            return queue->fail(id, "Interrupted: the gateway stopped after this sandboxed turn had finished; it is not run again");
        };
        if (auto failed = co_await core::on_blocking_pool(std::move(fail)); !failed)
            log::emit(log::Level::Warn, RECOVERY_TARGET, "Could not close a finished sandboxed turn", {{"msg_id", turn->second}});
        else
            log::emit(log::Level::Warn, RECOVERY_TARGET, "A sandboxed turn finished before the gateway stopped; not run again",
                      {{"msg_id", turn->second}});
    }
}

namespace {

// What a container run amounts to: the answer, or the failure with its outcome. In text mode the
// program prints its own failure (an API error, a refusal) on standard output, and those words are
// all there is to read it by.
model::ModelResult sandbox_outcome(std::expected<SandboxResult, std::string> ran, const std::stop_token& stop,
                                   std::chrono::milliseconds limit) {
    if (stop.stop_requested() || (ran && ran->cancelled)) return std::unexpected(model::ModelError("Sandbox run stopped", model::CallOutcome::Stopped));
    // The engine, not the account: no other account's run would fare better.
    if (!ran) {
        model::ModelError error(std::move(ran.error()), model::CallOutcome::Transport);
        error.local = true;
        return std::unexpected(std::move(error));
    }
    if (ran->rate_limited) {
        // The service's wait, as the print route tells it; the walk rests the key that long.
        model::ModelError error(ran->retry_after ? fmt::format("Sandbox model request rejected (429), the service takes it again in {}s",
                                                               (ran->retry_after->count() + 999) / 1000)
                                                 : std::string("Sandbox model request rejected (429)"),
                                model::CallOutcome::RateLimit);
        error.retry_after = ran->retry_after;
        return std::unexpected(std::move(error));
    }
    if (ran->timed_out) {
        model::ModelError error(timed_out_text(*ran), model::CallOutcome::TimedOut);
        error.limit = limit;
        return std::unexpected(std::move(error));
    }
    if (ran->exit_code == 0) {
        auto answer = std::string(core::utf8::trim(ran->stdout_text));
        if (answer.empty()) answer = "(empty response from sandbox)";
        return model::ClaudeReply{std::move(answer), std::nullopt, std::nullopt};
    }
    const auto& said = ran->stderr_text.empty() ? ran->stdout_text : ran->stderr_text;
    const auto cut = core::utf8::advance_chars(said, 0, SANDBOX_STDERR_CHARS);
    agent::RunFacts facts;
    facts.is_error = true;
    facts.result_text = ran->stdout_text;
    auto outcome = agent::classify_run(facts, ran->stderr_text);
    if (outcome == model::CallOutcome::Unknown) outcome = model::CallOutcome::Transport;
    return std::unexpected(model::ModelError(fmt::format("Sandbox exit code {}: {}", ran->exit_code, std::string_view(said).substr(0, cut)), outcome));
}

}  // namespace

boost::asio::awaitable<ModelResult> dispatch_sandboxed(std::filesystem::path home, std::string agent_id, std::string prompt,
                                                      std::map<std::string, std::string> delegation_env,
                                                      std::shared_ptr<runner::SharedAgentRegistry> registry, SandboxRunner& runner,
                                                      model::ModelContext* models, std::string message_id, std::stop_token stop) {
    SandboxRequest req;
    {
        // Held only while the agent's settings are copied, never across the container run.
        if (!registry) co_return std::unexpected(model::ModelError(fmt::format("Agent '{}' not found", agent_id), model::CallOutcome::Unknown));
        std::shared_lock lock(registry->mu);
        const auto& agents = registry->registry;
        const agent::LoadedAgent* found = agent_id == "default" ? agents.main_agent() : agents.get(agent_id);
        if (!found) co_return std::unexpected(model::ModelError(fmt::format("Agent '{}' not found", agent_id), model::CallOutcome::Unknown));
        req.agent_dir = found->dir;
        req.model = found->config.model.preferred;
        req.network = found->config.container.network_access;
        req.timeout = std::chrono::milliseconds(found->config.container.timeout_ms);
        req.disallowed_tools = found->config.capabilities.denied_program_tools();
        if (found->soul) req.system_prompt = "# Soul\n" + *found->soul;
        if (found->identity) req.system_prompt += (req.system_prompt.empty() ? "" : "\n\n---\n\n") + ("# Identity\n" + *found->identity);
    }
    // The servers the agent's own turns get, run here as they would be for a plain turn.
    auto read_servers = [dir = req.agent_dir] { return agent::read_mcp_config(dir); };
    if (auto mcp = co_await core::on_blocking_pool(std::move(read_servers)); mcp) {
        // They get the turn's delegation variables, as the program would hand them its own.
        for (auto& [name, server] : mcp->servers) {
            for (const auto& [variable, value] : delegation_env) server.env.try_emplace(variable, value);
            req.mcp_servers.emplace_back(name, container::StdioProgram{std::move(server.command), std::move(server.args), std::move(server.env)});
        }
    } else {
        log::emit(log::Level::Warn, RECOVERY_TARGET, fmt::format("The sandboxed turn runs without MCP servers: {}", mcp.error()),
                  {{"agent", agent_id}});
    }
    for (auto& [name, value] : delegation_env) req.env.emplace_back(name, value);
    // The program's own retries bounded as on every other route, unless the user set them.
    if (!core::env::text("CLAUDE_CODE_MAX_RETRIES")) req.env.emplace_back("CLAUDE_CODE_MAX_RETRIES", std::string(agent::PROGRAM_MAX_RETRIES));
    req.prompt = std::move(prompt);
    req.turn = std::move(message_id);
    req.stop = stop;

    // The container's relay signs with a key: an API-key account's, then the installation's. An
    // OAuth login cannot be handed in.
    auto attempt = [&](std::string key) -> boost::asio::awaitable<model::ModelResult> {
        auto one = req;
        one.api_key = std::move(key);
        co_return sandbox_outcome(co_await runner.run(std::move(one)), stop, req.timeout);
    };
    model::RotationNotices notices;
    notices.before = [&agent_id](const agent::AccountEnv& account, std::size_t) {
        if (account.auth_method == agent::AuthMethod::ApiKey) return true;
        log::emit(log::Level::Info, RECOVERY_TARGET, "Sandboxed turn passes over an OAuth account: the container needs an API key",
                  {{"agent", agent_id}, {"account", account.account_id}});
        return false;
    };
    notices.unavailable = [](const std::string&) { return true; };
    const model::Booking booking{.agent_id = agent_id,
                                 .model = req.model,
                                 .type = model::RequestType::Dispatch,
                                 .route = agent::ClaudeRoute::ContainerSandbox,
                                 .prompt_bytes = req.prompt.size()};
    co_return co_await model::call_over_key_accounts(
        models, home, booking, attempt, model::ModelError("No API key configured for sandbox", model::CallOutcome::NoAccounts), std::move(notices));
}

}  // namespace vellomar::gateway::dispatch
