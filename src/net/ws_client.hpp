// The one WebSocket client for outside services (chat gateways, streaming speech): ws:// and
// wss:// over Beast and OpenSSL, with the system trust store plus an optional extra CA, hostname
// verification, and one bound on the whole opening (TCP, TLS and upgrade together). Plain types
// only here: Beast stays inside the implementation.
//
// One reader and one writer may be active at a time, both on the executor the connection was
// opened on (a strand when the caller's executor is multi-threaded). Pings are answered by the
// client itself; on_control tells the caller they came.
#pragma once

#include "core/error.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vellomar::net {

struct WsClientOptions {
    // Declared so that this is no aggregate: g++ 12 destroys aggregate temporaries twice inside
    // a co_await expression, and options are often built in the call.
    WsClientOptions() = default;

    std::string user_agent = "vellomar";
    // Extra trusted certificates (PEM), on top of the system store; for local test servers.
    std::optional<std::string> extra_ca_pem;
    // Name lookup, TCP, TLS and the upgrade together.
    std::chrono::milliseconds connect_timeout{15'000};
    std::size_t max_message_bytes = 16 * 1024 * 1024;
    // Added to the upgrade request; names and values are checked like the HTTP client's.
    ClientHeaders headers;
};

struct WsMessage {
    enum class Kind : std::uint8_t {
        Text,
        Binary,
        Closed,  // the peer sent a close frame: close_code and close_reason
        Ended,   // the connection ended without a close frame
        Error,   // a read failed: `data` holds the error text
    };
    Kind kind = Kind::Ended;
    std::string data;
    std::optional<std::uint16_t> close_code;
    std::string close_reason;
};

class WsClient {
public:
    // Fails with a text that names the origin only, never the path or query, and says "timed
    // out" when the opening passed connect_timeout.
    static boost::asio::awaitable<Result<std::unique_ptr<WsClient>>> connect(std::string url,
                                                                             WsClientOptions options = {});

    virtual ~WsClient() = default;

    // The upgrade reply's status, "101 Switching Protocols".
    virtual std::string upgrade_status() const = 0;

    // The next message; after Closed, Ended or Error every read answers Ended.
    virtual boost::asio::awaitable<WsMessage> read() = 0;
    virtual boost::asio::awaitable<Result<void>> write_text(std::string text) = 0;
    // Sends a close frame and waits (bounded) for the peer's; the connection is gone afterwards.
    virtual boost::asio::awaitable<void> close(std::uint16_t code) = 0;
    // Drops the connection at once; a pending read answers Ended or Error. Callable from any
    // thread.
    virtual void abort() = 0;

    // Called from inside read() for every ping (true) and pong (false) received.
    virtual void on_control(std::function<void(bool ping, std::string_view payload)> callback) = 0;
};

}  // namespace vellomar::net
