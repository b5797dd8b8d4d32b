// The gateway's client of the managed worker: `POST /rpc` with the bearer token, and the
// unauthenticated readiness probe `GET /healthz`. Copies share one HTTP client.
#pragma once

#include "cli_runtime/pty.hpp"
#include "cli_runtime/worker_protocol.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace vellomar::net {
class HttpClient;
}

namespace vellomar::cli_runtime {

class WorkerClient {
public:
    // Trailing slashes of the base URL are dropped.
    static std::expected<WorkerClient, ClientError> create(std::string base_url, std::string token);

    // One RPC call; the envelope's `data` as JSON text.
    boost::asio::awaitable<std::expected<std::string, ClientError>> send(WorkerRequest request, Duration timeout) const;
    // The HTTP request gets the answer budget plus five seconds.
    boost::asio::awaitable<std::expected<std::string, ClientError>> invoke(InvokeParams params, Duration timeout) const;
    boost::asio::awaitable<std::expected<bool, ClientError>> shutdown_session(ShutdownSessionParams params) const;
    boost::asio::awaitable<std::expected<void, ClientError>> healthz(Duration timeout) const;

    const std::string& base_url() const { return base_url_; }

private:
    WorkerClient(std::string base_url, std::string token, std::shared_ptr<const net::HttpClient> http)
        : base_url_(std::move(base_url)), token_(std::move(token)), http_(std::move(http)) {}

    std::string base_url_;
    std::string token_;
    std::shared_ptr<const net::HttpClient> http_;
};

}  // namespace vellomar::cli_runtime
