// The gateway's router served on 127.0.0.1 and a port the system picks, until a trigger
// completes and the open requests have finished: the tests and benchmarks that need the whole
// router over a socket without the gateway's start. Header-only: the benchmarks use it too.
#pragma once

#include "core/error.hpp"
#include "gateway/server/gateway_router.hpp"
#include "net/server.hpp"

#include <memory>
#include <utility>

namespace vellomar::test {

inline boost::asio::awaitable<core::Result<void>> serve_router(boost::asio::any_io_executor executor,
                                                              std::shared_ptr<gateway::server::AppState> state,
                                                              gateway::server::RouterParts parts,
                                                              boost::asio::awaitable<void> shutdown_trigger,
                                                              net::ServerOptions options = {}) {
    auto listening = parts.listening_port;
    net::HttpServer server(executor, gateway::server::compose_router(std::move(state), std::move(parts)), options);
    auto bound = co_await server.bind("127.0.0.1:0");
    if (!bound) co_return core::fail(core::Error::gateway(bound.error().detail()));
    listening->store(server.port());
    co_await server.serve(std::move(shutdown_trigger));
    co_return core::Result<void>{};
}

}  // namespace vellomar::test
