#include "gateway/dispatch/sandbox_dispatch.hpp"

#include "core/docker_probe.hpp"
#include "core/utf8.hpp"

#include <fmt/core.h>

#include <shared_mutex>

namespace vellomar::gateway::dispatch {

namespace {

constexpr std::size_t SANDBOX_STDERR_CHARS = 200;

}  // namespace

bool SandboxRunner::engine_answers_ping() {
    auto endpoint = core::docker_connect_with_local_defaults();
    return endpoint && core::docker_ping(*endpoint, std::chrono::seconds(2)).has_value();
}

boost::asio::awaitable<TextResult> dispatch_sandboxed(std::filesystem::path home, std::string agent_id, std::string prompt,
                                                      std::map<std::string, std::string> delegation_env,
                                                      std::shared_ptr<runner::SharedAgentRegistry> registry, SandboxRunner& runner,
                                                      std::function<boost::asio::awaitable<std::string>(std::filesystem::path)> api_key) {
    SandboxRequest req;
    {
        // Held only while the agent's settings are copied, never across the container run.
        if (!registry) co_return std::unexpected(fmt::format("Agent '{}' not found", agent_id));
        std::shared_lock lock(registry->mu);
        const auto& agents = registry->registry;
        const agent::LoadedAgent* found = agent_id == "default" ? agents.main_agent() : agents.get(agent_id);
        if (!found) co_return std::unexpected(fmt::format("Agent '{}' not found", agent_id));
        req.agent_dir = found->dir;
        req.model = found->config.model.preferred;
        req.network = found->config.container.network_access;
        req.timeout = std::chrono::milliseconds(found->config.container.timeout_ms);
        req.disallowed_tools = found->config.capabilities.denied_program_tools();
        if (found->soul) req.system_prompt = "# Soul\n" + *found->soul;
        if (found->identity) req.system_prompt += (req.system_prompt.empty() ? "" : "\n\n---\n\n") + ("# Identity\n" + *found->identity);
    }
    req.api_key = co_await api_key(home);
    if (req.api_key.empty()) co_return std::unexpected(std::string("No API key configured for sandbox"));
    for (auto& [name, value] : delegation_env) req.env.emplace_back(name, value);
    req.prompt = std::move(prompt);
    auto ran = co_await runner.run(std::move(req));
    if (!ran) co_return std::unexpected(std::move(ran.error()));
    if (ran->timed_out) co_return std::unexpected(std::string("Sandbox execution timed out"));
    if (ran->exit_code == 0) {
        auto answer = std::string(core::utf8::trim(ran->stdout_text));
        if (answer.empty()) co_return std::string("(empty response from sandbox)");
        co_return answer;
    }
    const auto cut = core::utf8::advance_chars(ran->stderr_text, 0, SANDBOX_STDERR_CHARS);
    co_return std::unexpected(fmt::format("Sandbox exit code {}: {}", ran->exit_code, std::string_view(ran->stderr_text).substr(0, cut)));
}

}  // namespace vellomar::gateway::dispatch
