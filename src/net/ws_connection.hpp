// Inside the server: runs an accepted WebSocket upgrade. Only server.cpp includes this.
#pragma once

#include "net/websocket.hpp"

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>

namespace vellomar::net::detail {

// The part of a connection that the server reaches from outside its coroutine, to stop it.
struct ConnHandle {
    asio::any_io_executor strand;
    std::function<void(bool force)> stop;  // touched only on the strand
};

asio::awaitable<void> run_websocket(boost::beast::tcp_stream stream,
                                    boost::beast::http::request<boost::beast::http::string_body> upgrade,
                                    WsAdmission admission, RequestContext ctx, ConnHandle& handle,
                                    const std::atomic<bool>& stopping);

}  // namespace vellomar::net::detail
