// The local route of a model call as its callers see it: the engine seam, and local offload of
// one process (the engine built on first use, switched off when it cannot serve).
#pragma once

#include "gateway/model/claude_reply.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace vellomar::gateway::model {

inline constexpr std::string_view LOCAL_ENGINE_NOT_AVAILABLE = "Local inference engine not available";

struct InferenceRequest {
    std::string system_prompt;
    std::string prompt;
    std::optional<std::string> model;
};

struct InferenceResponse {
    std::string text;
    std::string model;
    std::uint64_t tokens = 0;
    double tokens_per_second = 0.0;
    std::uint64_t elapsed_ms = 0;
};

// The local inference engine as the turn runner sees it (local_route.hpp adapts the inference
// component's engine to it). Generation can take minutes: every call is awaited, never run on a
// blocking-pool thread.
class LocalInferenceEngine {
public:
    virtual ~LocalInferenceEngine() = default;
    virtual boost::asio::awaitable<bool> has_available_backend() = 0;
    virtual bool router_enabled() const = 0;
    // No response: the router sends the query to the cloud.
    virtual boost::asio::awaitable<std::expected<std::optional<InferenceResponse>, std::string>> route_and_generate(
        InferenceRequest request) = 0;
    virtual boost::asio::awaitable<std::expected<InferenceResponse, std::string>> generate(InferenceRequest request) = 0;
};

using EngineBuild = std::expected<std::shared_ptr<LocalInferenceEngine>, std::string>;
// Builds (and initialises) the engine from <home>/inference.toml; an error text when it cannot.
using EngineFactory = std::function<boost::asio::awaitable<EngineBuild>(std::filesystem::path home)>;

// Local offload of one process: the engine built on first use, switched off for the life of the
// process when it cannot be built or has no usable backend.
class LocalInference {
public:
    LocalInference();
    ~LocalInference();
    // Tests; none: the inference engine over <home>/inference.toml.
    void set_engine_factory(EngineFactory factory);
    // Forgets the engine and the unavailable mark.
    void reset();

    // The answer costs nothing (0, a known figure): the model runs on this machine.
    boost::asio::awaitable<ModelResult> call(std::filesystem::path home, std::string prompt, std::string system_prompt,
                                             std::optional<std::string> model);

private:
    struct BuildGate;

    std::shared_ptr<LocalInferenceEngine> current_engine();
    boost::asio::awaitable<std::shared_ptr<LocalInferenceEngine>> engine_for(const std::filesystem::path& home);

    std::unique_ptr<BuildGate> gate_;  // one build at a time
    std::shared_mutex mu_;
    std::shared_ptr<LocalInferenceEngine> engine_;
    std::atomic<bool> unavailable_{false};
    std::mutex factory_mu_;
    EngineFactory factory_;
};

}  // namespace vellomar::gateway::model
