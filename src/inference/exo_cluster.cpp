/*
 * Finds a working exo endpoint and remembers it for the manager. health_check walks the configured
 * addresses in order, stops at the first 2xx answer and writes the outcome to status_, from which
 * status and cluster_status return copies. The mutex guards status_ alone and is taken only after
 * a request has finished, never across an await.
 */
#include "inference/exo_cluster.hpp"

#include "core/log.hpp"
#include "net/http.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <limits>

namespace vellomar::inference {

namespace {

constexpr std::string_view EXO_TARGET = "vellomar_inference::exo_cluster";

// The cap keeps huge settings from overflowing: the result fits a signed 64-bit count even after
// another thousandfold step to microseconds. The default of 120 becomes 120000 ms.
std::chrono::milliseconds limit_of(std::uint64_t secs) {
    constexpr std::uint64_t cap = std::numeric_limits<std::int64_t>::max() / 1000 / 1000;
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(secs, cap) * 1000));
}

}  // namespace

ExoCluster::ExoCluster(ExoConfig config, net::HttpClient http) : config_(std::move(config)), http_(std::move(http)) {
    // The primary endpoint is shown as active before any check has run; healthy stays false until
    // one succeeds.
    status_.active_endpoint = config_.endpoint;
    status_.model = config_.model;
    if (!config_.endpoint.empty() && !config_.endpoint.starts_with("https://"))
        log::emit(log::Level::Warn, EXO_TARGET, "Exo cluster endpoint uses unencrypted HTTP — consider using HTTPS for production",
                  {{"endpoint", config_.endpoint}});
}

// Duplicates are kept, so an address listed twice is tried twice.
std::vector<std::string> ExoCluster::all_endpoints() const {
    std::vector<std::string> out;
    if (!config_.endpoint.empty()) out.push_back(config_.endpoint);
    for (const auto& e : config_.fallback_endpoints)
        if (!e.empty()) out.push_back(e);
    return out;
}

boost::asio::awaitable<bool> ExoCluster::health_check() {
    for (const auto& endpoint : all_endpoints()) {
        // Trailing slashes are cut for the request only, so the path does not begin with a double
        // slash; status_ and the logs keep the configured spelling.
        std::string_view base = endpoint;
        while (!base.empty() && base.back() == '/') base.remove_suffix(1);
        net::ClientRequest probe("GET", fmt::format("{}/v1/models", base));
        // The limit applies to each endpoint separately, so a pass over several silent ones takes
        // the sum of their waits.
        probe.timeout = limit_of(config_.timeout_secs);
        probe.connect_timeout = probe.timeout;
        const auto sent = std::chrono::steady_clock::now();
        auto answer = co_await http_.request(std::move(probe));
        if (!answer) {
            log::emit(log::Level::Warn, EXO_TARGET, "Exo cluster unreachable", {{"endpoint", endpoint}, {"error", answer.error().to_string()}});
            continue;
        }
        if (!answer->ok()) {
            log::emit(log::Level::Warn, EXO_TARGET, "Exo cluster unhealthy",
                      {{"endpoint", endpoint}, {"status", fmt::format("{} {}", answer->status, net::reason_phrase(answer->status))}});
            continue;
        }
        const auto latency =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count());
        {
            std::lock_guard lock(mu_);
            status_.active_endpoint = endpoint;
            status_.healthy = true;
            status_.last_check = std::chrono::steady_clock::now();
            status_.latency_ms = latency;
            // Parsing with exceptions off yields a discarded value for bad JSON, which is_object
            // rejects. Such an endpoint still counts as healthy, and model_count keeps its earlier
            // value.
            const auto body = nlohmann::json::parse(answer->body, nullptr, false);
            if (body.is_object() && body.contains("data") && body["data"].is_array())
                status_.model_count = static_cast<std::uint32_t>(body["data"].size());
        }
        log::emit(log::Level::Info, EXO_TARGET, "Exo cluster healthy", {{"endpoint", endpoint}, {"latency_ms", std::to_string(latency)}});
        co_return true;
    }
    // No endpoint answered well. active_endpoint, latency_ms and model_count stay as the last
    // success left them, so they mean something current only together with healthy.
    std::lock_guard lock(mu_);
    status_.healthy = false;
    status_.last_check = std::chrono::steady_clock::now();
    co_return false;
}

ExoHealth ExoCluster::status() const {
    std::lock_guard lock(mu_);
    return {status_.healthy, status_.active_endpoint};
}

ClusterStatus ExoCluster::cluster_status() const {
    std::lock_guard lock(mu_);
    return status_;
}

}  // namespace vellomar::inference
