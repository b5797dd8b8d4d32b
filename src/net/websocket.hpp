// A served WebSocket connection as the application sees it: one callback per received message,
// a bounded queue of outgoing text, and pings kept by the connection itself.
#pragma once

#include "net/http.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vellomar::net {

struct WsOptions {
    std::size_t max_message_bytes = 1024 * 1024;
    // Outgoing messages waiting to be written; see WsConnection::send.
    std::size_t max_queued_messages = 1024;
    // Every ping_interval a Ping goes out (the first at once after on_open, behind what on_open
    // sent); when more than pong_timeout
    // (in whole seconds) has passed since the last Pong, the connection ends instead.
    // A zero interval sends no pings.
    std::chrono::milliseconds ping_interval{30'000};
    std::chrono::milliseconds pong_timeout{60'000};
    // While on_message runs no Ping goes out and the heartbeat is not checked; a tick that fell
    // due sends its Ping once on_message returns, and the heartbeat counts from then, since
    // nothing the client sent could be read meanwhile.
    bool hold_pings_while_handling = false;
    // When the server stops, a peer has this long to answer its Close while no message is being
    // handled; then the connection is cut, so an idle page never holds up the stop.
    std::chrono::milliseconds shutdown_grace{500};
    // The subprotocol the upgrade answer names (Sec-WebSocket-Protocol); it must be one the
    // client offered, since browsers fail a connection whose answer names another.
    std::optional<std::string> subprotocol;
};

enum class WsOverflow {
    Close,  // the message matters (a reply): a full queue ends the connection
    Drop,   // the message may be lost (a broadcast): a full queue drops its oldest broadcast
};

struct WsEnd {
    enum class Kind {
        ClientClose,       // the client sent Close
        HeartbeatTimeout,  // no Pong in time
        ReceiveError,      // protocol violation, oversized message, reset
        EndOfStream,       // the peer went away without a Close (or reset the connection)
        SendFailed,        // a write failed or the queue overflowed
        ServerClose,       // close() was called
        Shutdown,          // the server is stopping
    };
    Kind kind;
    std::string error;  // for ReceiveError and SendFailed; a reset for EndOfStream
};

class WsConnection {
public:
    virtual ~WsConnection() = default;
    // Queues a text message. False when the connection is closing, or when the queue is full and
    // holds no broadcast to make room.
    virtual bool send(std::string text, WsOverflow overflow = WsOverflow::Close) = 0;
    // A reply that on_message sends as its last act (nothing it awaits follows): queued like
    // send(..., Close), and written by the reading side as soon as on_message returns, without
    // waking the writer. Called anywhere else it is send(text).
    virtual bool send_reply(std::string text) { return send(std::move(text)); }
    // Sends a Close without code or reason after what is already queued, then ends.
    virtual void close() = 0;
    virtual bool is_open() const = 0;
    virtual const RequestContext& context() const = 0;
    // Runs fn on the connection's own executor after the delay unless the connection has ended
    // by then (handshake deadlines and the like).
    virtual void after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
};

// One per connection. Calls are made one at a time on the connection's executor: the next
// message is not read until on_message has returned.
class WsSession {
public:
    virtual ~WsSession() = default;
    // The connection is shared so that publishers on other threads may keep it and send to it;
    // drop it in on_close: it must not outlive the server.
    virtual asio::awaitable<void> on_open(std::shared_ptr<WsConnection> conn) = 0;
    virtual asio::awaitable<void> on_message(WsConnection& conn, std::string data, bool text) = 0;
    // Asked first, with the received bytes in place: a message answered without waiting on
    // anything (a method that answers at once) is handled here, with no copy of the message and
    // no coroutine, and true; false hands the message to on_message. It may send and close as
    // on_message may, its answer by send_reply; it must not block.
    virtual bool on_message_now(WsConnection&, std::string_view, bool) { return false; }
    virtual void on_close(WsConnection&, const WsEnd&) {}
};

// The decision made on an upgrade request before it is accepted: a refusal answers the
// request as plain HTTP; otherwise the session runs on the upgraded connection.
struct WsAdmission {
    std::optional<HttpResponse> refusal;
    std::shared_ptr<WsSession> session;
    WsOptions options;
};

using WsHandler = std::function<asio::awaitable<WsAdmission>(const HttpRequest&, RequestContext&)>;

}  // namespace vellomar::net
