// Turning a prompt into text: routing, generation on the active backend, and the two combined.
#include "inference/engine.hpp"

#include "core/log.hpp"

namespace vellomar::inference {

namespace {
constexpr std::string_view ENGINE_GENERATION_TARGET = "vellomar_inference::engine";
}

// Without a router the answer is LocalStrong at confidence 0.5 with the default model, so
// route_and_generate stays local and never escalates.
RoutingDecision InferenceEngine::route(std::string_view system_prompt, std::string_view prompt) const {
    if (router_) return router_->route(system_prompt, prompt);
    return {RoutingTier::LocalStrong, 0.5f, config_.default_model, "No router configured"};
}

// A model named in the request is loaded first if the catalogue records a different one as loaded.
// The backend is then asked whether it holds a model, which covers requests that name none.
boost::asio::awaitable<InferenceResult<InferenceResponse>> InferenceEngine::generate(InferenceRequest request) {
    auto backend = get_backend();
    if (!backend) co_return std::unexpected(std::move(backend.error()));
    if (request.model && model_manager_->loaded_name() != request.model) {
        auto loaded = co_await load_model(*request.model);
        if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    }
    if (!co_await (*backend)->loaded_model()) {
        // With no default to fall back on, the request fails before it reaches the backend.
        if (!config_.default_model) co_return std::unexpected(InferenceError::no_model_loaded());
        auto loaded = co_await load_model(*config_.default_model);
        if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    }
    co_return co_await (*backend)->generate(request);
}

boost::asio::awaitable<InferenceResult<std::optional<InferenceResponse>>> InferenceEngine::route_and_generate(
    InferenceRequest request) {
    auto decision = route(request.system_prompt, request.prompt);
    if (decision.tier == RoutingTier::CloudApi) {
        log::emit(log::Level::Info, ENGINE_GENERATION_TARGET, "Escalating to Cloud API", {{"reason", decision.reason}});
        // An empty optional is a success that means "send this to the cloud"; a failure travels in
        // the error side instead.
        co_return std::optional<InferenceResponse>();
    }
    // The router's choice overrides a model named in the request; a decision without a model
    // leaves the request's own in place.
    if (decision.model) request.model = std::move(decision.model);
    auto answer = co_await generate(std::move(request));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return std::optional<InferenceResponse>(std::move(*answer));
}

}  // namespace vellomar::inference
