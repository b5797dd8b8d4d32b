#include "gateway/dispatch/sandbox_dispatch.hpp"

#include "agent/mcp_config.hpp"
#include "container/engine_client.hpp"
#include "container/one_shot.hpp"
#include "container/sandbox.hpp"
#include "core/async.hpp"
#include "core/docker_probe.hpp"
#include "core/log.hpp"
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

boost::asio::awaitable<TextResult> dispatch_sandboxed(std::filesystem::path home, std::string agent_id, std::string prompt,
                                                      std::map<std::string, std::string> delegation_env,
                                                      std::shared_ptr<runner::SharedAgentRegistry> registry, SandboxRunner& runner,
                                                      std::function<boost::asio::awaitable<std::string>(std::filesystem::path)> api_key,
                                                      std::string message_id) {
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
    req.api_key = co_await api_key(home);
    if (req.api_key.empty()) co_return std::unexpected(model::ModelError("No API key configured for sandbox", model::CallOutcome::NoAccounts));
    for (auto& [name, value] : delegation_env) req.env.emplace_back(name, value);
    req.prompt = std::move(prompt);
    req.turn = std::move(message_id);
    auto ran = co_await runner.run(std::move(req));
    if (!ran) co_return std::unexpected(model::ModelError(std::move(ran.error()), model::CallOutcome::Transport));
    if (ran->timed_out) co_return std::unexpected(model::ModelError(timed_out_text(*ran), model::CallOutcome::TimedOut));
    if (ran->exit_code == 0) {
        auto answer = std::string(core::utf8::trim(ran->stdout_text));
        if (answer.empty()) co_return std::string("(empty response from sandbox)");
        co_return answer;
    }
    // The program prints its own failure (an API error, a refusal) on standard output in text mode.
    const auto& said = ran->stderr_text.empty() ? ran->stdout_text : ran->stderr_text;
    const auto cut = core::utf8::advance_chars(said, 0, SANDBOX_STDERR_CHARS);
    co_return std::unexpected(model::ModelError(fmt::format("Sandbox exit code {}: {}", ran->exit_code, std::string_view(said).substr(0, cut)),
                                                model::CallOutcome::Transport));
}

}  // namespace vellomar::gateway::dispatch
