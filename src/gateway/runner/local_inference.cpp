// Local offload: the engine built on first use, switched off for the life of the process when it
// cannot be built or has no usable backend.
#include "gateway/runner/claude_runner.hpp"

#include "core/log.hpp"

#include <fmt/core.h>

namespace vellomar::gateway::claude_runner {

namespace {

constexpr std::string_view LOCAL_INFERENCE_TARGET = "vellomar_gateway::claude_runner";

// No inference engine is part of this build yet: the stand-in says so as a failure to start,
// never as an engine that was initialised.
std::expected<std::shared_ptr<LocalInferenceEngine>, std::string> no_engine(const std::filesystem::path&) {
    return std::unexpected("no local inference engine is part of this build");
}

void log_completed(std::string_view message, const InferenceResponse& r) {
    log::emit(log::Level::Info, LOCAL_INFERENCE_TARGET, message,
              {{"model", r.model},
               {"tokens", std::to_string(r.tokens)},
               {"tps", fmt::format("{:.1f}", r.tokens_per_second)},
               {"ms", std::to_string(r.elapsed_ms)}});
}

}  // namespace

// Returns a shared pointer copied under the read lock, so a caller's engine outlives a reset()
// that happens while it is generating.
std::shared_ptr<LocalInferenceEngine> LocalInference::current_engine() {
    std::shared_lock lock(mu_);
    return engine_;
}

// Gives the one engine of this object, building it if needed, or null when local offload is off.
// `home` matters only to the call that builds; later calls get the kept engine whatever home they
// pass.
std::shared_ptr<LocalInferenceEngine> LocalInference::engine_for(const std::filesystem::path& home) {
    if (unavailable_) return nullptr;
    if (auto e = current_engine()) return e;
    // Lets one caller build while the others wait. Both checks are repeated below because the
    // caller ahead may have stored an engine or given up in the meantime; without them each waiter
    // would build again.
    std::lock_guard init(init_mu_);
    if (unavailable_) return nullptr;
    if (auto e = current_engine()) return e;
    EngineFactory factory;
    {
        std::lock_guard lock(factory_mu_);
        // Copied so that the factory runs without factory_mu_, and a slow build does not block
        // set_engine_factory.
        factory = factory_ ? factory_ : EngineFactory(no_engine);
    }
    auto built = factory(home);
    if (!built) {
        log::emit(log::Level::Warn, LOCAL_INFERENCE_TARGET,
                  "Failed to initialize inference engine — disabling local offload for this process (build with "
                  "--features metal/cuda/vulkan to enable llama.cpp, or configure [openai_compat] in inference.toml for a "
                  "remote backend)",
                  {{"error", built.error()}});
        unavailable_ = true;
        return nullptr;
    }
    // A factory can succeed and still give a null pointer, so that is tested before the backend is
    // asked for.
    if (!*built || !(*built)->has_available_backend()) {
        log::warn(LOCAL_INFERENCE_TARGET,
                  "Inference engine initialized but reports no available backend — disabling local offload for this process");
        unavailable_ = true;
        return nullptr;
    }
    // mu_ is taken for the store alone, not for the build. The order is init_mu_ then mu_, as in
    // reset(); reversing it in one place could deadlock.
    std::unique_lock lock(mu_);
    engine_ = *built;
    return engine_;
}

// Used at the next build only: an engine already kept, or a failure already noted in unavailable_,
// stands until reset().
void LocalInference::set_engine_factory(EngineFactory factory) {
    std::lock_guard lock(factory_mu_);
    factory_ = std::move(factory);
}

// Waits for a build in progress, then clears both outcomes, so the next call builds afresh with
// the factory set at that time.
void LocalInference::reset() {
    std::lock_guard init(init_mu_);
    std::unique_lock lock(mu_);
    engine_.reset();
    unavailable_ = false;
}

TextResult LocalInference::call(const std::filesystem::path& home, std::string_view prompt, std::string_view system_prompt,
                                const std::optional<std::string>& model) {
    auto engine = engine_for(home);
    if (!engine) return std::unexpected(std::string(LOCAL_ENGINE_NOT_AVAILABLE));
    InferenceRequest request{std::string(system_prompt), std::string(prompt), model};
    if (engine->router_enabled()) {
        auto routed = engine->route_and_generate(request);
        if (!routed) {
            log::emit(log::Level::Warn, LOCAL_INFERENCE_TARGET, "Routed local inference failed", {{"error", routed.error()}});
            return std::unexpected(fmt::format("Local inference error: {}", routed.error()));
        }
        // Success with an empty optional means the router declined to answer locally. It is
        // returned as its own error text, without the "Local inference error" prefix of a real
        // failure.
        if (!*routed) return std::unexpected(std::string(ROUTER_ESCALATE_TO_CLOUD));
        log_completed("Local inference completed (routed)", **routed);
        return std::move((*routed)->text);
    }
    auto generated = engine->generate(request);
    if (!generated) return std::unexpected(fmt::format("Local inference error: {}", generated.error()));
    log_completed("Local inference completed", *generated);
    return std::move(generated->text);
}

}  // namespace vellomar::gateway::claude_runner
