// Blocking HTTP and WebSocket clients for tests that talk to a server on 127.0.0.1 the way
// browsers and tools do, with receive time-outs so that a silent server fails a test quickly.
// Beast stays in test_client.cpp, compiled once for every test executable that links it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testnet {

// SO_RCVTIMEO on a socket's descriptor.
void set_receive_timeout(int fd, std::chrono::milliseconds t);

struct Reply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // in wire order
    std::string body;
    bool keep_alive = false;

    // The first header of that name (any case).
    std::optional<std::string> header(std::string_view name) const;
};

// One connection, reused for keep-alive requests.
class HttpConn {
public:
    explicit HttpConn(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    ~HttpConn();
    HttpConn(const HttpConn&) = delete;
    HttpConn& operator=(const HttpConn&) = delete;

    // True while the server has neither closed the connection nor sent anything.
    bool open_and_quiet(std::chrono::milliseconds within);

    Reply request(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers = {},
                  std::string body = {});

    void send_raw(std::string_view text);

    Reply read(bool head = false);

    // The raw bytes received until `marker` (included); empty on time-out or close.
    std::string read_until(std::string_view marker);

    void close();

    // True when the server closes the connection (EOF) within the receive time-out.
    bool closed_by_server();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

Reply http_call(std::uint16_t port, std::string method, std::string target,
                std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {});

struct WsMessage {
    enum Kind { Text, Binary, Closed, Error } kind;
    std::string data;
};

// The close codes the tests look for (RFC 6455; 0 when the close frame carried none).
namespace close_code {
inline constexpr std::uint16_t none = 0;
inline constexpr std::uint16_t normal = 1000;
inline constexpr std::uint16_t going_away = 1001;
inline constexpr std::uint16_t policy_error = 1008;
inline constexpr std::uint16_t too_big = 1009;
}  // namespace close_code

struct WsCloseReason {
    std::uint16_t code = close_code::none;
    std::string reason;
};

class WsClient {
public:
    WsClient();
    ~WsClient();
    // The frame callback refers to this object's pongs and pings.
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    // Opens the socket and sends the upgrade; returns the HTTP status the server answered
    // (101 on success).
    int connect(std::uint16_t port, std::string target = "/ws",
                std::vector<std::pair<std::string, std::string>> headers = {},
                std::chrono::milliseconds timeout = std::chrono::seconds(5));

    void send(std::string_view text);
    void send_binary(std::string_view data);
    void ping(std::string_view payload);

    WsMessage read();
    // Reads until a text message arrives; Closed or Error end the wait.
    WsMessage read_text();
    // Reads one message `step` bytes at a time with a pause after each until `slow_bytes` have
    // come, then the rest at once, the socket's receive buffer held to about one step: a peer on
    // a slow link.
    WsMessage read_slowly(std::size_t step, std::chrono::milliseconds pause, std::size_t slow_bytes);

    WsCloseReason close_reason() const;
    void close(std::uint16_t code = close_code::normal);
    // Closes the TCP socket under the WebSocket, without a close frame.
    void close_socket();
    // Closes it with a reset, as a browser tab that goes away mid-read may.
    void reset_socket();

    std::vector<std::string> pongs;
    int pings = 0;
    std::string upgrade_body;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace testnet
