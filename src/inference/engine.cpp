/*
 * Builds the inference engine from its settings and brings it into service. Construction only
 * wires the parts together; init then detects the hardware, makes and probes a backend, scans the
 * model files and lets the manager replace that backend with one at its own URL. The active
 * backend is a shared handle behind backend_mu_: store_backend swaps it, and readers copy it out
 * and drop the lock before they await anything. A backend that cannot be made or does not answer
 * ends init before the scan and the manager's turn.
 */
#include "inference/engine.hpp"

#include "core/log.hpp"
#include "inference/exo_cluster.hpp"
#include "inference/llamafile.hpp"
#include "inference/openai_compat.hpp"
#include "inference/util.hpp"
#include "net/base_address.hpp"

#include <fmt/core.h>

namespace vellomar::inference {

namespace {

constexpr std::string_view ENGINE_TARGET = "vellomar_inference::engine";

void info(std::string_view message, std::initializer_list<log::Field> fields = {}) {
    log::emit(log::Level::Info, ENGINE_TARGET, message, fields);
}

std::string optional_text(const std::optional<std::string>& v) { return v ? *v : std::string("none"); }

}  // namespace

// Only empty makers are filled, so a caller can supply its own exo or llamafile client and keep
// the default for the other.
ManagerDeps with_default_clients(ManagerDeps deps) {
    if (!deps.make_exo) deps.make_exo = [](const ExoConfig& c) { return std::make_shared<ExoCluster>(c); };
    if (!deps.make_llamafile) deps.make_llamafile = [](const LlamafileConfig& c) { return std::make_shared<LlamafileManager>(c); };
    return deps;
}

// manager_ and model_manager_ are built from config_, not from the parameter, which has been moved
// from by then. This relies on config_ and options_ being declared before them in the class,
// because members are initialized in declaration order.
InferenceEngine::InferenceEngine(InferenceConfig config, EngineOptions options)
    : config_(std::move(config)),
      options_(std::move(options)),
      model_manager_(std::make_shared<ModelManager>(config_.models_path())),
      manager_(config_, with_default_clients(options_.manager)) {
    // The presence of the table decides whether the router exists, and route hands each prompt to
    // it whenever it does. The bridge follows the same rule, so mlx_bridge() is null without an
    // [mlx] table.
    if (config_.router) router_.emplace(*config_.router);
    if (config_.mlx) mlx_bridge_ = std::make_unique<MlxBridge>(*config_.mlx);
}

// The engine comes back without a backend. Until init has stored one, get_backend gives an error
// and is_available gives false.
boost::asio::awaitable<std::shared_ptr<InferenceEngine>> InferenceEngine::create(std::filesystem::path home, EngineOptions options) {
    auto config = co_await InferenceConfig::load(std::move(home));
    co_return std::make_shared<InferenceEngine>(std::move(config), std::move(options));
}

// The caller gets its own shared handle, so a backend replaced by store_backend in the meantime
// stays alive until that caller lets go of it.
InferenceResult<std::shared_ptr<InferenceBackend>> InferenceEngine::get_backend() const {
    std::shared_lock lock(backend_mu_);
    if (!backend_) return std::unexpected(InferenceError::backend_unavailable("none", std::string(NO_BACKEND_REASON)));
    return backend_;
}

boost::asio::awaitable<bool> InferenceEngine::is_available() {
    if (!config_.enabled) co_return false;
    std::shared_ptr<InferenceBackend> backend;
    {
        // The inner scope ends the lock before the co_await below. A coroutine may resume on
        // another thread, and a shared_mutex must be released by the thread that locked it.
        std::shared_lock lock(backend_mu_);
        backend = backend_;
    }
    if (!backend) co_return false;
    co_return co_await backend->is_available();
}

std::optional<HardwareInfo> InferenceEngine::hardware() const {
    std::shared_lock lock(hardware_mu_);
    return hardware_;
}

void InferenceEngine::store_backend(std::shared_ptr<InferenceBackend> backend) {
    std::unique_lock lock(backend_mu_);
    backend_ = std::move(backend);
}

boost::asio::awaitable<InferenceResult<std::unique_ptr<InferenceBackend>>> InferenceEngine::create_backend(
    const HardwareInfo& hardware) {
    using Made = InferenceResult<std::unique_ptr<InferenceBackend>>;
    // An [openai_compat] table wins over both the `backend` setting and the detected hardware. The
    // address check applies only when a key is set; a server without a key may be reached at any
    // base_url.
    if (config_.openai_compat) {
        const auto& oc = *config_.openai_compat;
        // A key travels only where nobody on the way can read it.
        if (oc.api_key && !net::check_base("base_url", oc.base_url))
            co_return Made(std::unexpected(InferenceError::config(std::string(API_KEY_RULE))));
        info("Using OpenAI-compatible backend", {{"url", url_for_log(oc.base_url)}});
        co_return Made(std::make_unique<OpenAiCompatBackend>(oc, options_.http));
    }
    // An explicit `backend` setting beats the recommendation. With none set, detect_hardware's
    // LlamaCpp falls through to the error after the switch.
    switch (config_.backend.value_or(hardware.recommended_backend)) {
        // Reached only when the type is named in the settings but its table is absent, since a
        // present table has already returned above.
        case BackendType::OpenAiCompat:
            co_return Made(std::unexpected(InferenceError::config("OpenAI-compatible backend requires [openai_compat] config section")));
        case BackendType::MistralRs:
            co_return Made(std::unexpected(InferenceError::backend_unavailable(
                "mistral.rs", "the mistral.rs engine is not built into this program (its Metal and CUDA build variants include it)")));
        case BackendType::LlamaCpp: break;
    }
    co_return Made(std::unexpected(InferenceError::backend_unavailable(
        "llama.cpp", "the program must be built with Metal, CUDA or Vulkan support to enable llama.cpp")));
}

boost::asio::awaitable<InferenceResult<void>> InferenceEngine::init() {
    using Done = InferenceResult<void>;
    // Disabled is a success, not an error: nothing is probed and no backend is stored.
    if (!config_.enabled) {
        info("Local inference is disabled");
        co_return Done{};
    }

    const HardwareInfo hardware = co_await detect_hardware(options_.hardware);
    info("Hardware detected", {{"gpu", hardware.gpu_name},
                               {"gpu_type", std::string(to_string(hardware.gpu_type))},
                               {"ram_mb", std::to_string(hardware.ram_total_mb)},
                               {"recommended_backend", std::string(to_string(hardware.recommended_backend))}});
    {
        // Published in its own scope, so hardware() can answer while the slower steps below are
        // still running and no lock is held across them.
        std::unique_lock lock(hardware_mu_);
        hardware_ = hardware;
    }

    auto created = co_await create_backend(hardware);
    if (!created) co_return Done(std::unexpected(std::move(created.error())));
    std::shared_ptr<InferenceBackend> backend = std::move(*created);
    const std::string name(backend->name());
    // An unreachable backend is also reported as success, after a warning. Nothing is stored, so
    // later calls fail in get_backend with NO_BACKEND_REASON; a caller that needs to know must ask
    // is_available.
    if (!co_await backend->is_available()) {
        log::emit(log::Level::Warn, ENGINE_TARGET, "Backend not available, inference disabled", {{"backend", name}});
        co_return Done{};
    }
    info("Inference backend ready", {{"backend", name}});
    store_backend(std::move(backend));

    // The backend is already stored at this point, so a failed scan makes init return an error
    // while get_backend still hands out a backend.
    auto scanned = co_await model_manager_->scan();
    if (!scanned) co_return Done(std::unexpected(std::move(scanned.error())));
    info("Models available", {{"count", std::to_string(scanned->size())}});

    if (router_ && router_->config().enabled) {
        const auto& rc = router_->config();
        info("Confidence router enabled", {{"fast_model", optional_text(rc.fast_model)},
                                           {"strong_model", optional_text(rc.strong_model)},
                                           {"fast_threshold", fmt::format("{}", rc.fast_threshold)},
                                           {"strong_threshold", fmt::format("{}", rc.strong_threshold)}});
    }

    const auto mode = co_await manager_.init();
    if (mode != InferenceMode::CloudOnly) {
        info("InferenceManager active", {{"mode", std::string(to_string(mode))}});
        // A URL from the manager replaces the backend stored above, and the new one is not probed
        // here. Without a URL the first backend stays in use.
        if (auto url = co_await manager_.get_api_base_url()) {
            // Only an exo cluster has a configured model name to pass on; in other modes the
            // server is addressed with the name "default".
            const bool exo = co_await manager_.current_mode() == InferenceMode::ExoCluster && manager_.exo();
            std::string model = exo ? manager_.exo()->config().model : std::string("default");
            info("Using manager-provided backend", {{"url", url_for_log(*url)}, {"model", model}});
            store_backend(std::make_shared<OpenAiCompatBackend>(OpenAiCompatConfig{*url, std::nullopt, std::move(model), std::nullopt},
                                                                options_.http));
        }
    }

    if (mlx_bridge_ && co_await mlx_bridge_->is_available()) info("MLX bridge available for evolution reflections");

    // Must come after the manager's step, because load_model uses whichever backend is stored at
    // that moment. A failed load is only a warning, and generate tries the default model again
    // when the backend has none loaded.
    if (config_.auto_load && config_.default_model) {
        auto loaded = co_await load_model(*config_.default_model);
        if (loaded) info("Auto-loaded default model", {{"model", loaded->name}});
        else
            log::emit(log::Level::Warn, ENGINE_TARGET, "Failed to auto-load model",
                      {{"model", *config_.default_model}, {"error", loaded.error().to_string()}});
    }
    co_return Done{};
}

}  // namespace vellomar::inference
