#include "gateway/model/local_route.hpp"

namespace vellomar::gateway::model {

namespace asio = boost::asio;

namespace {

class EngineRoute final : public LocalInferenceEngine {
public:
    explicit EngineRoute(std::shared_ptr<inference::InferenceEngine> engine) : engine_(std::move(engine)) {}

    asio::awaitable<bool> has_available_backend() override {
        auto backend = engine_->get_backend();
        if (!backend) co_return false;
        co_return co_await (*backend)->is_available();
    }

    bool router_enabled() const override { return engine_->router() && engine_->router()->config().enabled; }

    asio::awaitable<std::expected<std::optional<InferenceResponse>, std::string>> route_and_generate(InferenceRequest request) override {
        auto routed = co_await engine_->route_and_generate(to_engine(std::move(request)));
        if (!routed) co_return std::unexpected(routed.error().to_string());
        if (!*routed) co_return std::optional<InferenceResponse>();
        co_return std::optional<InferenceResponse>(from_engine(std::move(**routed)));
    }

    asio::awaitable<std::expected<InferenceResponse, std::string>> generate(InferenceRequest request) override {
        auto answer = co_await engine_->generate(to_engine(std::move(request)));
        if (!answer) co_return std::unexpected(answer.error().to_string());
        co_return from_engine(std::move(*answer));
    }

private:
    inference::InferenceRequest to_engine(InferenceRequest r) const {
        return {std::move(r.system_prompt), std::move(r.prompt), engine_->config().generation, std::move(r.model)};
    }
    static InferenceResponse from_engine(inference::InferenceResponse r) {
        return {std::move(r.text), std::move(r.model), r.completion_tokens, r.tokens_per_second, r.elapsed_ms};
    }

    std::shared_ptr<inference::InferenceEngine> engine_;
};

}  // namespace

std::shared_ptr<LocalInferenceEngine> engine_route(std::shared_ptr<inference::InferenceEngine> engine) {
    return std::make_shared<EngineRoute>(std::move(engine));
}

EngineFactory inference_engine_factory(inference::EngineOptions options) {
    return [options = std::move(options)](std::filesystem::path home) -> asio::awaitable<EngineBuild> {
        auto engine = co_await inference::InferenceEngine::create(std::move(home), options);
        if (auto ready = co_await engine->init(); !ready) co_return std::unexpected(ready.error().to_string());
        co_return engine_route(std::move(engine));
    };
}

}  // namespace vellomar::gateway::model
