// The pooled-session route over a PTY runtime: the pool the gateway initialises, or the managed
// worker when one is attached.
#include "cli_runtime/pty_runtime.hpp"
#include "gateway/model/pty_route.hpp"

namespace vellomar::gateway::model {

namespace {

class CliRuntimeRoute final : public PtyRoute {
public:
    explicit CliRuntimeRoute(std::shared_ptr<cli_runtime::PtyRuntime> runtime) : runtime_(std::move(runtime)) {}

    RuntimeMode runtime_mode_for_agent(const std::filesystem::path& agent_dir) override {
        return cli_runtime::runtime_mode_for_agent(agent_dir) == cli_runtime::RuntimeMode::PtyPool
                   ? RuntimeMode::PtyPool
                   : RuntimeMode::FreshSpawn;
    }

    boost::asio::awaitable<TextResult> acquire_and_invoke(std::chrono::seconds time_limit, std::string agent_id,
                                                          std::string prompt, bool bare_mode) override {
        cli_runtime::PooledInvoke request(std::move(agent_id), std::move(prompt), time_limit);
        request.bare_mode = bare_mode;
        auto answer = co_await runtime_->acquire_and_invoke_for_account_with_model(std::move(request));
        if (!answer) co_return std::unexpected(ModelError(std::move(answer.error()), CallOutcome::Unknown));
        co_return std::move(*answer);
    }

private:
    std::shared_ptr<cli_runtime::PtyRuntime> runtime_;
};

}  // namespace

std::shared_ptr<PtyRoute> pty_runtime_route(std::shared_ptr<cli_runtime::PtyRuntime> runtime) {
    return std::make_shared<CliRuntimeRoute>(std::move(runtime));
}

}  // namespace vellomar::gateway::model
