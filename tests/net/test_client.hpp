// Blocking HTTP and WebSocket clients for tests that talk to a server on 127.0.0.1 the way
// browsers and tools do, with receive time-outs so that a silent server fails a test quickly.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testnet {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

inline void set_receive_timeout(tcp::socket& s, std::chrono::milliseconds t) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(t.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

struct Reply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // in wire order
    std::string body;
    bool keep_alive = false;

    std::optional<std::string> header(std::string_view name) const {
        for (auto& [k, v] : headers)
            if (beast::iequals(k, name)) return v;
        return std::nullopt;
    }
};

// One connection, reused for keep-alive requests.
class HttpConn {
public:
    explicit HttpConn(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(5))
        : socket_(io_), timeout_(timeout) {
        socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        set_receive_timeout(socket_, timeout);
    }

    // True while the server has neither closed the connection nor sent anything.
    bool open_and_quiet(std::chrono::milliseconds within) {
        pollfd p{socket_.native_handle(), POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(within.count())) == 0;
    }

    Reply request(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers = {},
                  std::string body = {}) {
        http::request<http::string_body> req{http::string_to_verb(method), target, 11};
        if (req.method() == http::verb::unknown) req.method_string(method);
        req.set(http::field::host, "127.0.0.1");
        for (auto& [k, v] : headers) req.set(k, v);
        req.body() = std::move(body);
        if (!req.body().empty() || req.method() == http::verb::post) req.prepare_payload();
        http::write(socket_, req);
        return read(req.method() == http::verb::head);
    }

    void send_raw(std::string_view text) { asio::write(socket_, asio::buffer(text)); }

    Reply read(bool head = false) {
        http::response_parser<http::string_body> parser;
        parser.body_limit(64 * 1024 * 1024);
        parser.skip(head);
        http::read(socket_, buffer_, parser);
        auto& res = parser.get();
        Reply out;
        out.status = res.result_int();
        for (auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        out.body = res.body();
        out.keep_alive = res.keep_alive();
        return out;
    }

    // The raw bytes received until `marker` (included); empty on time-out or close.
    std::string read_until(std::string_view marker) {
        boost::system::error_code ec;
        auto n = asio::read_until(socket_, asio::dynamic_buffer(raw_), marker, ec);
        if (ec) return {};
        auto text = raw_.substr(0, n);
        raw_.erase(0, n);
        return text;
    }

    void close() {
        boost::system::error_code ec;
        socket_.close(ec);
    }

    // True when the server closes the connection (EOF) within the receive time-out. Asio's
    // blocking read waits on without end once SO_RCVTIMEO expires, so the wait is a poll here.
    bool closed_by_server() {
        pollfd p{socket_.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout_.count())) != 1) return false;
        char c;
        boost::system::error_code ec;
        socket_.read_some(asio::buffer(&c, 1), ec);
        return ec == asio::error::eof || ec == asio::error::connection_reset;
    }

private:
    asio::io_context io_;
    tcp::socket socket_;
    std::chrono::milliseconds timeout_;
    beast::flat_buffer buffer_;
    std::string raw_;
};

inline Reply http_call(std::uint16_t port, std::string method, std::string target,
                       std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {}) {
    HttpConn c(port);
    return c.request(std::move(method), std::move(target), std::move(headers), std::move(body));
}

struct WsMessage {
    enum Kind { Text, Binary, Closed, Error } kind;
    std::string data;
};

class WsClient {
public:
    WsClient() : ws_(io_) {}

    // Opens the socket and sends the upgrade; returns the HTTP status the server answered
    // (101 on success).
    int connect(std::uint16_t port, std::string target = "/ws",
                std::vector<std::pair<std::string, std::string>> headers = {},
                std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        set_receive_timeout(ws_.next_layer(), timeout);
        ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
            for (auto& [k, v] : headers) req.set(k, v);
        }));
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::pong) pongs.emplace_back(payload);
            if (kind == websocket::frame_type::ping) ++pings;
        });
        websocket::response_type res;
        boost::system::error_code ec;
        ws_.handshake(res, "127.0.0.1", target, ec);
        upgrade_body = res.body();
        return res.result_int();
    }

    void send(std::string_view text) {
        ws_.text(true);
        ws_.write(asio::buffer(text));
    }
    void send_binary(std::string_view data) {
        ws_.binary(true);
        ws_.write(asio::buffer(data));
    }
    void ping(std::string_view payload) { ws_.ping(websocket::ping_data(payload.data(), payload.size())); }

    WsMessage read() {
        beast::flat_buffer b;
        boost::system::error_code ec;
        ws_.read(b, ec);
        if (ec == websocket::error::closed) return {WsMessage::Closed, {}};
        if (ec) return {WsMessage::Error, ec.message()};
        return {ws_.got_text() ? WsMessage::Text : WsMessage::Binary, beast::buffers_to_string(b.data())};
    }

    // Reads until a text message arrives; Closed or Error end the wait.
    WsMessage read_text() {
        for (;;) {
            auto m = read();
            if (m.kind != WsMessage::Binary) return m;
        }
    }

    websocket::close_reason close_reason() const { return ws_.reason(); }
    void close(std::uint16_t code = websocket::close_code::normal) {
        boost::system::error_code ec;
        ws_.close(websocket::close_reason(code), ec);
    }
    websocket::stream<tcp::socket>& stream() { return ws_; }

    std::vector<std::string> pongs;
    int pings = 0;
    std::string upgrade_body;

private:
    asio::io_context io_;
    websocket::stream<tcp::socket> ws_;
};

}  // namespace testnet
