#include "gateway/model/local_route.hpp"

#include "core/log.hpp"
#include "core/utf8.hpp"

#include <fmt/core.h>

namespace vellomar::gateway::model {

namespace asio = boost::asio;

namespace {

constexpr std::string_view LOCAL_ROUTE_TARGET = "vellomar_gateway::model::local_route";
// No token of the vocabularies local models use spells more than this many bytes, so an answer
// within max_tokens is never longer than max_tokens times this. A server that ignores the limit
// (broken or hostile) cannot fill a chat with megabytes.
constexpr std::size_t BYTES_PER_TOKEN = 16;
// When max_tokens says nothing (0).
constexpr std::size_t ANSWER_CAP_BYTES = 64 * 1024;

// The answer cut to what max_tokens allows, with a note saying so.
std::string within_max_tokens(std::string text, std::uint32_t max_tokens) {
    const std::size_t cap = max_tokens > 0 ? std::size_t{max_tokens} * BYTES_PER_TOKEN : ANSWER_CAP_BYTES;
    if (text.size() <= cap) return text;
    log::emit(log::Level::Warn, LOCAL_ROUTE_TARGET, "Local model answer longer than max_tokens allows; cut",
              {{"bytes", std::to_string(text.size())}, {"kept", std::to_string(cap)}, {"max_tokens", std::to_string(max_tokens)}});
    std::string out(core::truncate_bytes(text, cap));
    out += fmt::format("\n\n[The local model's answer was cut: it was longer than its max_tokens ({}) allow.]", max_tokens);
    return out;
}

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
        co_return std::optional<InferenceResponse>(from_engine(std::move(**routed), max_tokens()));
    }

    asio::awaitable<std::expected<InferenceResponse, std::string>> generate(InferenceRequest request) override {
        auto answer = co_await engine_->generate(to_engine(std::move(request)));
        if (!answer) co_return std::unexpected(answer.error().to_string());
        co_return from_engine(std::move(*answer), max_tokens());
    }

private:
    inference::InferenceRequest to_engine(InferenceRequest r) const {
        return {std::move(r.system_prompt), std::move(r.prompt), engine_->config().generation, std::move(r.model)};
    }
    std::uint32_t max_tokens() const { return engine_->config().generation.max_tokens; }
    static InferenceResponse from_engine(inference::InferenceResponse r, std::uint32_t max_tokens) {
        return {within_max_tokens(std::move(r.text), max_tokens), std::move(r.model), r.completion_tokens, r.tokens_per_second,
                r.elapsed_ms};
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
