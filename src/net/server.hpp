// The HTTP/1.1 server every serving command runs: keep-alive, header and body limits, read and
// idle timeouts, WebSocket upgrades and server-sent events, and a graceful stop.
#pragma once

#include "core/error.hpp"
#include "core/unique_fd.hpp"
#include "net/router.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vellomar::net {

struct ServerOptions {
    std::size_t header_limit = 16 * 1024;
    // A connection that sends no (complete) request header for this long is closed, also
    // between keep-alive requests: a silent client cannot hold a slot.
    std::chrono::milliseconds idle_timeout{60'000};
    // A request header must be complete this long after its first byte arrived, and a new
    // connection must have sent one this long after it was accepted: a client that trickles
    // its header in cannot hold a slot for the whole idle time.
    std::chrono::milliseconds header_timeout{15'000};
    // Time allowed to receive a body once its header is in, and to write a response.
    std::chrono::milliseconds body_timeout{60'000};
    std::chrono::milliseconds write_timeout{60'000};
    // At this many connections, a new one makes the connection that has waited longest for its
    // next request close; when none is waiting, the new one is closed as soon as it is accepted.
    std::size_t max_connections = 4096;
    // Connections from one address beyond this many are closed as soon as they are accepted,
    // so that one client cannot take every slot.
    std::size_t max_connections_per_address = 256;
    // After the stop trigger, requests in flight get this long before their connections close.
    std::chrono::milliseconds drain_timeout{10'000};
    // When not zero, the server runs this many threads of its own, each with its own event loop,
    // and gives each accepted connection to one of them in turn: a connection's reads, handlers
    // and writes then stay on one thread, with no hand-off between threads from a request to its
    // reply. Zero runs connections on the server's executor, one at a time each. A handler must
    // not block its thread either way (the blocking pool is for that), and work it leaves running
    // on its connection's executor ends when the server is destroyed.
    std::size_t connection_threads = 0;
    // With connection threads: until start_connection_threads(), connections run on the server's
    // executor as they do without them, so that a program still starting makes no thread for the
    // few it answers meanwhile. Each stays where it was accepted.
    bool connection_threads_later = false;
};

// A socket listening on an address literal and port, made before the server that accepts on it,
// so that a program can know it has its port before it builds the rest.
struct ListeningSocket {
    core::UniqueFd fd;
    bool v6 = false;
};
// Error::io with the operating system's text when the host is not an address literal or the port
// cannot be had.
core::Result<ListeningSocket> listen_on(const std::string& host, std::uint16_t port);

class HttpServer {
public:
    HttpServer(asio::any_io_executor executor, Router router, ServerOptions options = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Resolves "host:port" (port 0 picks a free one) and listens on the first address that
    // works; the error is the last attempt's, or "could not resolve to any address".
    asio::awaitable<core::Result<void>> bind(std::string address);
    // Accepts on a socket already listening instead of binding one.
    core::Result<void> adopt(ListeningSocket socket);
    std::uint16_t port() const;

    // Accepts connections from now on (once; later calls do nothing). A program that is still
    // setting up can answer early requests while its routes decide what they can serve yet.
    void start_accepting();
    // Hands each connection accepted from now on to the server's own threads (see
    // ServerOptions::connection_threads_later); from any thread, once.
    void start_connection_threads();
    // Accepts connections until stop_trigger completes, then stops.
    asio::awaitable<void> serve(asio::awaitable<void> stop_trigger);
    // Stops accepting, closes idle connections and WebSocket sessions, lets requests in flight
    // finish (up to the drain timeout) and returns; a second call returns at once.
    asio::awaitable<void> stop();

    std::size_t open_connections() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace vellomar::net
