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
                                                          std::string prompt, bool bare_mode, std::string system_prompt,
                                                          std::stop_token stop) override {
        cli_runtime::PooledInvoke request(std::move(agent_id), std::move(prompt), time_limit);
        request.bare_mode = bare_mode;
        request.system_prompt = std::move(system_prompt);
        request.stop = std::move(stop);
        auto answer = co_await runtime_->acquire_and_invoke_for_account_with_model(std::move(request));
        if (!answer) co_return std::unexpected(pooled_model_error(answer.error()));
        co_return std::move(*answer);
    }

private:
    std::shared_ptr<cli_runtime::PtyRuntime> runtime_;
};

}  // namespace

ModelError pooled_model_error(const cli_runtime::PooledFailure& failure) {
    using K = cli_runtime::PooledFailure::Kind;
    switch (failure.kind) {
    case K::Api: {
        // The transcript's error record carries what the stream's assistant event does.
        agent::RunFacts facts;
        facts.is_error = true;
        facts.result_text = failure.api ? failure.api->text : failure.text;
        if (failure.api) {
            facts.assistant_error = failure.api->code;
            facts.api_error_status = failure.api->status;
            facts.api_error_type = failure.api->type;
        }
        return ModelError(failure.text, agent::classify_run(facts, ""));
    }
    case K::Dialog: return ModelError(failure.text, CallOutcome::Dialog);
    case K::FirstRun: return ModelError(failure.text, CallOutcome::SetupNeeded);
    case K::TimedOut: return ModelError(failure.text, CallOutcome::TimedOut);
    case K::Stopped: return ModelError(failure.text, CallOutcome::Stopped);
    case K::NoProgram: return ModelError(failure.text, CallOutcome::BinaryMissing);
    case K::Transport: return ModelError(failure.text, CallOutcome::Transport);
    case K::EmptyAnswer: break;
    }
    return ModelError(failure.text, CallOutcome::Unknown);
}

std::shared_ptr<PtyRoute> pty_runtime_route(std::shared_ptr<cli_runtime::PtyRuntime> runtime) {
    return std::make_shared<CliRuntimeRoute>(std::move(runtime));
}

}  // namespace vellomar::gateway::model
