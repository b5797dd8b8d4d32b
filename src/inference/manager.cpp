#include "inference/manager.hpp"

#include "core/log.hpp"

#include <fmt/core.h>

namespace vellomar::inference {

namespace {

constexpr std::string_view MANAGER_TARGET = "vellomar_inference::manager";

}  // namespace

InferenceManager::InferenceManager(const InferenceConfig& config, ManagerDeps deps)
    : clock_(deps.clock ? std::move(deps.clock) : core::system_mono_clock()) {
    if (config.exo && config.exo->enabled && deps.make_exo) exo_ = deps.make_exo(*config.exo);
    if (config.llamafile && config.llamafile->enabled && deps.make_llamafile) llamafile_ = deps.make_llamafile(*config.llamafile);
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
