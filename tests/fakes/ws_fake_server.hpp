// A scriptable WebSocket server on 127.0.0.1, served as wss:// with a self-signed certificate for
// "localhost" (or plain ws://). Every accepted connection runs the script given for its number
// (the last script serves every later one), which talks to the client through WsPeer. The chat
// gateway fakes are scripts over it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vellomar::test {

class WsPeer {
public:
    virtual ~WsPeer() = default;
    // The request target of the upgrade ("/?v=10&encoding=json").
    virtual const std::string& target() const = 0;
    // The next text or binary message from the client; none when the client closed or went away,
    // or nothing came within `wait`.
    virtual boost::asio::awaitable<std::optional<std::string>> recv(std::chrono::milliseconds wait) = 0;
    virtual boost::asio::awaitable<bool> send(std::string text) = 0;
    virtual boost::asio::awaitable<bool> send_binary(std::string bytes) = 0;
    virtual boost::asio::awaitable<void> ping(std::string payload) = 0;
    // A close frame with this code (0: a close frame without a code), then the end.
    virtual boost::asio::awaitable<void> close(std::uint16_t code, std::string reason = {}) = 0;
    // Ends the TCP connection without a close frame.
    virtual void drop() = 0;
    // The pongs received so far (their payloads).
    virtual std::vector<std::string> pongs() const = 0;
};

using WsScript = std::function<boost::asio::awaitable<void>(WsPeer&)>;

class WsFakeServer {
public:
    // `scripts[i]` serves the i-th connection (from 0); the last one serves all later ones.
    WsFakeServer(boost::asio::io_context& io, std::vector<WsScript> scripts, bool tls = true);
    ~WsFakeServer();
    WsFakeServer(const WsFakeServer&) = delete;
    WsFakeServer& operator=(const WsFakeServer&) = delete;

    std::uint16_t port() const;
    // "wss://localhost:<port>" (or ws://).
    std::string url() const;
    // The certificate clients must trust for wss://.
    const std::string& ca_pem() const;
    int connections() const;
    // Every message any client sent, in arrival order, tagged with its connection number.
    std::vector<std::pair<int, std::string>> received() const;
    // The connection count and received list are waited on by tests from another thread.
    bool wait_for_connections(int n, std::chrono::milliseconds timeout) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace vellomar::test
