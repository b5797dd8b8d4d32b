// The worker's small HTTP server: a request in, a reply out, keep-alive, nothing more. Beast
// stays inside its one .cpp; the shared server in src/net replaces it.
#pragma once

#include "core/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vellomar::cli_worker {

struct HttpCall {
    std::string method;
    std::string target;
    std::string authorization;
    std::string body;
};

struct HttpReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
};

using HttpHandler = std::function<boost::asio::awaitable<HttpReply>(HttpCall)>;

class HttpServer {
public:
    virtual ~HttpServer() = default;
    virtual std::uint16_t port() const = 0;
    // Stops accepting; connections end after their current exchange.
    virtual void stop() = 0;
};

Result<std::unique_ptr<HttpServer>> start_http_server(boost::asio::io_context& io, const std::string& host,
                                                      std::uint16_t port, HttpHandler handler);

}  // namespace vellomar::cli_worker
