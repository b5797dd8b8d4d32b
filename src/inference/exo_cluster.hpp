// The client of an exo cluster: probes the configured endpoints in order on /v1/models and keeps
// which one answered first, how fast, and how many models it listed. Generation itself goes
// through the OpenAI-compatible backend built on the endpoint found here.
#pragma once

#include "core/mono_clock.hpp"
#include "inference/config.hpp"
#include "inference/manager.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vellomar::inference {

struct ClusterStatus {
    bool healthy = false;
    std::string active_endpoint;  // as configured, not trimmed
    std::optional<std::uint64_t> latency_ms;
    std::string model;
    std::optional<std::uint32_t> model_count;
    std::optional<core::MonoTime> last_check;
};

class ExoCluster final : public ExoClient {
public:
    explicit ExoCluster(ExoConfig config, net::HttpClient http = net::HttpClient(net::HttpClientOptions{}));

    const ExoConfig& config() const override { return config_; }
    // The primary endpoint, then the fallbacks, without empty entries.
    std::vector<std::string> all_endpoints() const;
    // True when an endpoint answered 2xx; never an error.
    boost::asio::awaitable<bool> health_check() override;
    ExoHealth status() const override;
    ClusterStatus cluster_status() const;

private:
    ExoConfig config_;
    net::HttpClient http_;
    mutable std::mutex mu_;
    ClusterStatus status_;
};

}  // namespace vellomar::inference
