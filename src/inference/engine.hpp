// The one entry point of the local inference library: the settings of inference.toml, the active
// model server, the catalogue of model files, the detected hardware, the optional confidence
// router, the inference manager and the optional MLX bridge. Construction reads one file and
// contacts nothing; `init` detects, probes and connects. Shared by handle between tasks.
#pragma once

#include "inference/backend.hpp"
#include "inference/config.hpp"
#include "inference/error.hpp"
#include "inference/hardware.hpp"
#include "inference/manager.hpp"
#include "inference/mlx_bridge.hpp"
#include "inference/model_manager.hpp"
#include "inference/router.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace vellomar::inference {

// The makers left empty filled with this build's exo cluster client and llamafile manager.
ManagerDeps with_default_clients(ManagerDeps deps);

struct EngineOptions {
    ManagerDeps manager;  // empty makers: with_default_clients
    HardwareOptions hardware;
    // The client of every OpenAI-compatible backend the engine builds.
    net::HttpClient http{net::HttpClientOptions{}};
};

inline constexpr std::string_view NO_BACKEND_REASON = "No backend initialized. Is inference enabled in inference.toml?";
inline constexpr std::string_view API_KEY_RULE = "api_key is sent only to an https:// base_url or a loopback host";

class InferenceEngine {
public:
    InferenceEngine(InferenceConfig config, EngineOptions options = {});
    InferenceEngine(const InferenceEngine&) = delete;
    InferenceEngine& operator=(const InferenceEngine&) = delete;

    // Reads <home>/inference.toml (never fails) and builds the engine over it.
    static boost::asio::awaitable<std::shared_ptr<InferenceEngine>> create(std::filesystem::path home, EngineOptions options = {});

    // Detects the hardware, chooses and probes the backend, scans the models, lets the manager
    // choose its mode and loads the default model when asked to.
    boost::asio::awaitable<InferenceResult<void>> init();
    boost::asio::awaitable<InferenceResult<std::unique_ptr<InferenceBackend>>> create_backend(const HardwareInfo& hardware);

    InferenceResult<std::shared_ptr<InferenceBackend>> get_backend() const;
    boost::asio::awaitable<bool> is_available();

    boost::asio::awaitable<InferenceResult<ModelInfo>> load_model(std::string name);
    boost::asio::awaitable<InferenceResult<void>> unload_model();
    boost::asio::awaitable<std::vector<ModelInfo>> list_models();

    RoutingDecision route(std::string_view system_prompt, std::string_view prompt) const;
    boost::asio::awaitable<InferenceResult<InferenceResponse>> generate(InferenceRequest request);
    // No response: the router sends the request to the cloud.
    boost::asio::awaitable<InferenceResult<std::optional<InferenceResponse>>> route_and_generate(InferenceRequest request);

    const InferenceConfig& config() const { return config_; }
    const std::optional<ConfidenceRouter>& router() const { return router_; }
    InferenceManager& manager() { return manager_; }
    ModelManager& model_manager() { return *model_manager_; }
    MlxBridge* mlx_bridge() { return mlx_bridge_.get(); }
    std::optional<HardwareInfo> hardware() const;

private:
    void store_backend(std::shared_ptr<InferenceBackend> backend);

    InferenceConfig config_;
    EngineOptions options_;
    mutable std::shared_mutex backend_mu_;
    std::shared_ptr<InferenceBackend> backend_;
    std::shared_ptr<ModelManager> model_manager_;
    mutable std::shared_mutex hardware_mu_;
    std::optional<HardwareInfo> hardware_;
    std::optional<ConfidenceRouter> router_;
    InferenceManager manager_;
    std::unique_ptr<MlxBridge> mlx_bridge_;
};

}  // namespace vellomar::inference
