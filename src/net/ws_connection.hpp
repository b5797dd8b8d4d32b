// Inside the server: runs an accepted WebSocket upgrade. Only server.cpp includes this.
#pragma once

#include "net/websocket.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace vellomar::net::detail {

// The part of a connection that the server reaches from outside its coroutine, to stop it.
struct ConnHandle {
    // The connection's executor: its strand, or the loop of the server thread it runs on.
    asio::any_io_executor executor;
    std::function<void(bool force)> stop;  // touched only on that executor
    std::string address;                   // the peer's, as counted against its limit
    // While the connection waits for the start of a request: when it began waiting (steady
    // clock ticks); zero otherwise. Written on its executor, read by the accept loop.
    std::atomic<std::int64_t> idle_since{0};
    std::atomic<bool> evicting{false};  // chosen to make room for a new connection
};

asio::awaitable<void> run_websocket(boost::asio::ip::tcp::socket socket,
                                    boost::beast::http::request<boost::beast::http::string_body> upgrade,
                                    WsAdmission admission, RequestContext ctx, ConnHandle& handle,
                                    const std::atomic<bool>& stopping);

}  // namespace vellomar::net::detail
