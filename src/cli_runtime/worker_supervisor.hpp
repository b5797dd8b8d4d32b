// Runs the managed worker `vellomar-cli-worker` as a child of the gateway: starts it when
// config.toml asks for it, waits for `/healthz`, probes it periodically, restarts it after
// repeated misses (backing off after repeated failed restarts), forwards its output into the
// log, and stops it at shutdown. Also the settings it reads and the small helpers it uses.
#pragma once

#include "cli_runtime/worker_client.hpp"
#include "cli_runtime/worker_protocol.hpp"
#include "core/metrics.hpp"
#include "core/tree.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vellomar::cli_runtime {

struct SupervisorConfig {
    std::filesystem::path home;
    std::optional<std::filesystem::path> worker_bin;
    Duration boot_deadline = std::chrono::seconds(30);
    Duration health_interval = std::chrono::seconds(30);
    Duration restart_delay = std::chrono::seconds(1);
    SocketAddress bind{"127.0.0.1", 9876, false};
    std::uint32_t failure_threshold = 3;
    // Fixed in production; tests shorten them.
    Duration boot_probe_period = std::chrono::milliseconds(200);
    Duration kill_grace = std::chrono::seconds(3);
    Duration restart_backoff = std::chrono::seconds(300);
    // Where the health misses and restarts are counted besides the handle; none: the handle only.
    std::shared_ptr<core::MetricsRegistry> metrics;

    static SupervisorConfig defaults(std::filesystem::path home);
};

// The `[runtime]` worker settings, over config.toml as parsed once (core::read_config_file), or
// reading <home>/config.toml for the one look-up.
bool read_worker_managed_flag(const core::tree::Node& config);
bool read_worker_managed_flag(const std::filesystem::path& home);
std::optional<SocketAddress> read_worker_bind(const core::tree::Node& config);
std::optional<SocketAddress> read_worker_bind(const std::filesystem::path& home);
std::optional<std::filesystem::path> read_worker_binary_override(const core::tree::Node& config);
std::optional<std::filesystem::path> read_worker_binary_override(const std::filesystem::path& home);
// Beside the running executable, else on PATH (with a warning: anyone who can write a PATH
// directory could stand in for the worker).
std::optional<std::filesystem::path> resolve_worker_bin();
// The log filter handed to the worker never asks for trace output.
std::string cap_log_filter_verbosity(std::string_view value);
std::string sanitize_worker_log_line(std::string_view line);
// `worker_bind` (loopback only: the protocol is plain HTTP with a bearer token) and `worker_bin`.
void apply_config_overrides(SupervisorConfig& config, const core::tree::Node& settings);
void apply_config_overrides(SupervisorConfig& config);

struct SupervisorError {
    enum class Kind { BinaryNotFound, Token, Spawn, BootTimeout };
    Kind kind;
    std::string text;
    Duration timeout{};
    std::string message() const;
};

class WorkerSupervisorHandle {
public:
    // An empty handle, only to be assigned to.
    WorkerSupervisorHandle() = default;
    // Starts the worker and waits until it is healthy; the health-check task then runs on the
    // caller's executor until shutdown.
    static boost::asio::awaitable<std::expected<WorkerSupervisorHandle, SupervisorError>> spawn(SupervisorConfig config);

    WorkerClient client() const;
    // Ends the health-check task and stops the worker (SIGTERM, then a kill after the grace).
    boost::asio::awaitable<void> shutdown() const;

    std::optional<int> child_pid() const;
    std::uint64_t health_misses() const;
    std::uint64_t restarts() const;

    struct Inner;

private:
    explicit WorkerSupervisorHandle(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<Inner> inner_;
};

// No handle when the pool is disabled process-wide or config.toml does not turn the worker on.
// `config` is config.toml as the caller parsed it; without one the file is read here.
boost::asio::awaitable<std::expected<std::optional<WorkerSupervisorHandle>, SupervisorError>> spawn_if_enabled(
    std::filesystem::path home, std::shared_ptr<const core::tree::Node> config = nullptr,
    std::shared_ptr<core::MetricsRegistry> metrics = nullptr);

}  // namespace vellomar::cli_runtime
