// Local offload: the engine built on first use, switched off for the life of the process when it
// cannot be built or has no usable backend.
#include "gateway/model/local_inference.hpp"

#include "core/log.hpp"
#include "gateway/model/local_route.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <fmt/core.h>

namespace vellomar::gateway::model {

namespace asio = boost::asio;

namespace {

constexpr std::string_view LOCAL_INFERENCE_TARGET = "vellomar_gateway::claude_runner";

void log_completed(std::string_view message, const InferenceResponse& r) {
    log::emit(log::Level::Info, LOCAL_INFERENCE_TARGET, message,
              {{"model", r.model},
               {"tokens", std::to_string(r.tokens)},
               {"tps", fmt::format("{:.1f}", r.tokens_per_second)},
               {"ms", std::to_string(r.elapsed_ms)}});
}

}  // namespace

// A mutex a coroutine can wait on: a waiter parks its completion and is resumed on its own
// executor when the holder lets go, in the order they came. It holds no executor of its own, so
// it may outlive any runtime that used it.
struct LocalInference::BuildGate {
    std::mutex mu;
    bool held = false;
    std::deque<std::move_only_function<void()>> waiters;

    asio::awaitable<void> lock() {
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [this](auto handler) {
                auto resume = [h = std::move(handler)]() mutable {
                    auto ex = asio::get_associated_executor(h);
                    asio::post(ex, std::move(h));
                };
                std::unique_lock guard(mu);
                if (held) {
                    waiters.emplace_back(std::move(resume));
                    return;
                }
                held = true;
                guard.unlock();
                resume();
            },
            asio::use_awaitable);
    }

    void unlock() {
        std::unique_lock guard(mu);
        if (waiters.empty()) {
            held = false;
            return;
        }
        auto next = std::move(waiters.front());
        waiters.pop_front();
        guard.unlock();
        next();
    }
};

LocalInference::LocalInference() : gate_(std::make_unique<BuildGate>()) {}
LocalInference::~LocalInference() = default;

std::shared_ptr<LocalInferenceEngine> LocalInference::current_engine() {
    std::shared_lock lock(mu_);
    return engine_;
}

asio::awaitable<std::shared_ptr<LocalInferenceEngine>> LocalInference::engine_for(const std::filesystem::path& home) {
    if (unavailable_) co_return nullptr;
    if (auto e = current_engine()) co_return e;

    co_await gate_->lock();
    struct Release {
        BuildGate& g;
        ~Release() { g.unlock(); }
    } release{*gate_};

    if (unavailable_) co_return nullptr;
    if (auto e = current_engine()) co_return e;
    EngineFactory factory;
    {
        std::lock_guard lock(factory_mu_);
        factory = factory_ ? factory_ : inference_engine_factory();
    }
    auto built = co_await factory(home);
    if (!built) {
        log::emit(log::Level::Warn, LOCAL_INFERENCE_TARGET,
                  "Failed to initialize inference engine — disabling local offload for this process (build with "
                  "--features metal/cuda/vulkan to enable llama.cpp, or configure [openai_compat] in inference.toml for a "
                  "remote backend)",
                  {{"error", built.error()}});
        unavailable_ = true;
        co_return nullptr;
    }
    if (!*built || !co_await (*built)->has_available_backend()) {
        log::info(LOCAL_INFERENCE_TARGET,
                  "Inference engine initialized but reports no available backend — disabling local offload for this process");
        unavailable_ = true;
        co_return nullptr;
    }
    std::unique_lock lock(mu_);
    engine_ = *built;
    co_return engine_;
}

void LocalInference::set_engine_factory(EngineFactory factory) {
    std::lock_guard lock(factory_mu_);
    factory_ = std::move(factory);
}

void LocalInference::reset() {
    std::unique_lock lock(mu_);
    engine_.reset();
    unavailable_ = false;
}

asio::awaitable<ModelResult> LocalInference::call(std::filesystem::path home, std::string prompt, std::string system_prompt,
                                                 std::optional<std::string> model) {
    auto engine = co_await engine_for(home);
    if (!engine) co_return std::unexpected(ModelError{std::string(LOCAL_ENGINE_NOT_AVAILABLE), CallOutcome::Transport});
    InferenceRequest request{std::move(system_prompt), std::move(prompt), std::move(model)};
    if (engine->router_enabled()) {
        auto routed = co_await engine->route_and_generate(std::move(request));
        if (!routed) {
            log::emit(log::Level::Warn, LOCAL_INFERENCE_TARGET, "Routed local inference failed", {{"error", routed.error()}});
            co_return std::unexpected(ModelError{fmt::format("Local inference error: {}", routed.error()), CallOutcome::Transport});
        }
        if (!*routed) co_return std::unexpected(ModelError{"the local router passed the question on to the service", CallOutcome::Escalated});
        log_completed("Local inference completed (routed)", **routed);
        co_return free_of_charge(std::move((*routed)->text));
    }
    auto generated = co_await engine->generate(std::move(request));
    if (!generated) co_return std::unexpected(ModelError{fmt::format("Local inference error: {}", generated.error()), CallOutcome::Transport});
    log_completed("Local inference completed", *generated);
    co_return free_of_charge(std::move(generated->text));
}

}  // namespace vellomar::gateway::model
