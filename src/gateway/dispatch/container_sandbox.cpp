#include "container/engine_client.hpp"
#include "container/one_shot.hpp"
#include "container/sandbox.hpp"
#include "core/docker_probe.hpp"
#include "gateway/dispatch/sandbox_dispatch.hpp"

namespace vellomar::gateway::dispatch {

namespace {

class ContainerSandboxRunner final : public SandboxRunner {
public:
    explicit ContainerSandboxRunner(std::filesystem::path home) : home_(std::move(home)) {}

    // The socket the run will use (a DOCKER_HOST that is not "unix://" means the standard one).
    bool available() override {
        auto client = container::EngineClient::local();
        return client && core::docker_ping(core::DockerEndpoint{client->socket()}, std::chrono::seconds(2)).has_value();
    }
    boost::asio::awaitable<std::expected<SandboxResult, std::string>> run(SandboxRequest r) override {
        auto ran = co_await container::run_sandboxed_with_env(std::move(r.agent_dir), std::move(r.prompt), std::move(r.model),
                                                              std::move(r.system_prompt), std::move(r.api_key), std::move(r.env),
                                                              std::move(r.disallowed_tools), r.network, r.timeout,
                                                              container::SandboxOptions{.secrets_root = sandbox_secrets_root(home_),
                                                                                        .turn = std::move(r.turn),
                                                                                        .stop = std::move(r.stop),
                                                                                        .mcp_servers = std::move(r.mcp_servers)});
        if (!ran) co_return std::unexpected(std::move(ran.error()));
        co_return SandboxResult{std::move(ran->stdout_text), std::move(ran->stderr_text), ran->exit_code, ran->timed_out, ran->cancelled,
                                ran->rate_limited, ran->retry_after};
    }

private:
    std::filesystem::path home_;
};

}  // namespace

bool wait_for_sandbox_removals(std::chrono::milliseconds limit) { return container::wait_for_removals(limit); }

std::shared_ptr<SandboxRunner> container_sandbox_runner(std::filesystem::path home) {
    return std::make_shared<ContainerSandboxRunner>(std::move(home));
}

}  // namespace vellomar::gateway::dispatch
