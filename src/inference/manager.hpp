// Where local generation is served from: a healthy exo cluster, else the managed llamafile
// server (started when it does not answer), else nothing local. The decision is kept for 30 s;
// nothing polls in the background. The exo client and the llamafile manager are reached through
// the two small interfaces below; whoever builds the manager chooses their implementations
// (the engine: with_default_clients).
#pragma once

#include "core/mono_clock.hpp"
#include "inference/config.hpp"
#include "inference/error.hpp"
#include "inference/types.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vellomar::inference {

// What the manager reads of an exo cluster client's status, copied out under its lock.
struct ExoHealth {
    bool healthy = false;
    std::string active_endpoint;
};

class ExoClient {
public:
    virtual ~ExoClient() = default;
    virtual const ExoConfig& config() const = 0;
    // Tries the primary endpoint, then each fallback; records the first that answers.
    virtual boost::asio::awaitable<bool> health_check() = 0;
    virtual ExoHealth status() const = 0;
};

class LlamafileServer {
public:
    virtual ~LlamafileServer() = default;
    virtual const LlamafileConfig& config() const = 0;
    virtual boost::asio::awaitable<bool> is_healthy() = 0;
    // Starts the configured default llamafile; success at once when it already runs.
    virtual boost::asio::awaitable<InferenceResult<void>> start() = 0;
    // "http://{host}:{port}/v1", whether or not a server runs.
    virtual std::string api_base_url() const = 0;
};

struct ManagerDeps {
    // Empty: that side is never used, as if it were not configured.
    std::function<std::shared_ptr<ExoClient>(const ExoConfig&)> make_exo;
    std::function<std::shared_ptr<LlamafileServer>(const LlamafileConfig&)> make_llamafile;
    // Empty: the steady clock.
    core::MonoClock clock;
};

struct ManagerStatus {
    InferenceMode current_mode = InferenceMode::CloudOnly;
    bool exo_healthy = false;
    bool llamafile_healthy = false;
};

inline constexpr std::chrono::seconds MANAGER_RECHECK_INTERVAL{30};

class InferenceManager {
public:
    explicit InferenceManager(const InferenceConfig& config, ManagerDeps deps = {});

    boost::asio::awaitable<InferenceMode> init();
    boost::asio::awaitable<InferenceMode> select_best_mode();
    // The cached mode; re-selected when more than 30 s old.
    boost::asio::awaitable<InferenceMode> current_mode();
    boost::asio::awaitable<std::optional<std::string>> get_api_base_url();
    // Runs both health checks every time; never re-selects.
    boost::asio::awaitable<ManagerStatus> status();

    const std::shared_ptr<ExoClient>& exo() const { return exo_; }
    const std::shared_ptr<LlamafileServer>& llamafile() const { return llamafile_; }

private:
    void store(InferenceMode mode);

    std::shared_ptr<ExoClient> exo_;
    std::shared_ptr<LlamafileServer> llamafile_;
    core::MonoClock clock_;
    mutable std::mutex mode_mu_;
    InferenceMode mode_ = InferenceMode::CloudOnly;
    mutable std::mutex check_mu_;
    std::optional<core::MonoTime> last_check_;
};

}  // namespace vellomar::inference
