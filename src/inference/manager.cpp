#include "inference/manager.hpp"

#include "core/log.hpp"

#include <atomic>

#include <fmt/core.h>

namespace vellomar::inference {

namespace {

constexpr std::string_view MANAGER_TARGET = "vellomar_inference::manager";

void say_once(std::atomic<bool>& said, std::string_view message) {
    if (!said.exchange(true)) log::warn(MANAGER_TARGET, "{}", message);
}

class ExoStandIn final : public ExoClient {
public:
    explicit ExoStandIn(ExoConfig config) : config_(std::move(config)) {
        static std::atomic<bool> said{false};
        say_once(said, "exo cluster client is not part of this build yet");
    }
    const ExoConfig& config() const override { return config_; }
    boost::asio::awaitable<bool> health_check() override { co_return false; }
    ExoHealth status() const override { return {false, config_.endpoint}; }

private:
    ExoConfig config_;
};

class LlamafileStandIn final : public LlamafileServer {
public:
    explicit LlamafileStandIn(LlamafileConfig config) : config_(std::move(config)) {
        static std::atomic<bool> said{false};
        say_once(said, "llamafile manager is not part of this build yet");
    }
    const LlamafileConfig& config() const override { return config_; }
    boost::asio::awaitable<bool> is_healthy() override { co_return false; }
    boost::asio::awaitable<InferenceResult<void>> start() override {
        co_return std::unexpected(InferenceError::backend_unavailable("llamafile", "the llamafile manager is not part of this build yet"));
    }
    std::string api_base_url() const override { return fmt::format("http://{}:{}/v1", config_.host, config_.port); }

private:
    LlamafileConfig config_;
};

}  // namespace

std::shared_ptr<ExoClient> exo_stand_in(const ExoConfig& config) { return std::make_shared<ExoStandIn>(config); }

std::shared_ptr<LlamafileServer> llamafile_stand_in(const LlamafileConfig& config) {
    return std::make_shared<LlamafileStandIn>(config);
}

InferenceManager::InferenceManager(const InferenceConfig& config, ManagerDeps deps)
    : clock_(deps.clock ? std::move(deps.clock) : core::system_mono_clock()) {
    if (config.exo && config.exo->enabled) exo_ = deps.make_exo ? deps.make_exo(*config.exo) : exo_stand_in(*config.exo);
    if (config.llamafile && config.llamafile->enabled)
        llamafile_ = deps.make_llamafile ? deps.make_llamafile(*config.llamafile) : llamafile_stand_in(*config.llamafile);
}

boost::asio::awaitable<InferenceMode> InferenceManager::select_best_mode() {
    if (exo_ && exo_->config().enabled && !exo_->config().endpoint.empty()) {
        if (co_await exo_->health_check()) co_return InferenceMode::ExoCluster;
    }
    if (llamafile_ && llamafile_->config().enabled) {
        if (co_await llamafile_->is_healthy()) co_return InferenceMode::Llamafile;
        // A failed start is the llamafile manager's to log.
        if (co_await llamafile_->start()) co_return InferenceMode::Llamafile;
        co_return InferenceMode::CloudOnly;
    }
    co_return InferenceMode::CloudOnly;
}

void InferenceManager::store(InferenceMode mode) {
    {
        std::lock_guard lock(mode_mu_);
        mode_ = mode;
    }
    const auto now = clock_();
    std::lock_guard lock(check_mu_);
    last_check_ = now;
}

boost::asio::awaitable<InferenceMode> InferenceManager::init() {
    const auto mode = co_await select_best_mode();
    store(mode);
    log::emit(log::Level::Info, MANAGER_TARGET, "InferenceManager initialized", {{"mode", std::string(to_string(mode))}});
    co_return mode;
}

boost::asio::awaitable<InferenceMode> InferenceManager::current_mode() {
    std::optional<core::MonoTime> last;
    {
        std::lock_guard lock(check_mu_);
        last = last_check_;
    }
    if (!last || clock_() - *last > MANAGER_RECHECK_INTERVAL) store(co_await select_best_mode());
    std::lock_guard lock(mode_mu_);
    co_return mode_;
}

boost::asio::awaitable<std::optional<std::string>> InferenceManager::get_api_base_url() {
    const auto mode = co_await current_mode();
    if (mode == InferenceMode::Llamafile) {
        if (llamafile_) co_return llamafile_->api_base_url();
        co_return std::nullopt;
    }
    if (mode == InferenceMode::ExoCluster && exo_) {
        auto health = exo_->status();
        if (!health.healthy) co_return std::nullopt;
        std::string_view endpoint = health.active_endpoint;
        while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
        co_return fmt::format("{}/v1", endpoint);
    }
    co_return std::nullopt;
}

boost::asio::awaitable<ManagerStatus> InferenceManager::status() {
    ManagerStatus s;
    if (exo_) s.exo_healthy = co_await exo_->health_check();
    if (llamafile_) s.llamafile_healthy = co_await llamafile_->is_healthy();
    {
        std::lock_guard lock(mode_mu_);
        s.current_mode = mode_;
    }
    co_return s;
}

}  // namespace vellomar::inference
