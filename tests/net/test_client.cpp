/*
 * Every call here blocks on a plain loopback socket; the io_context inside each client is never
 * run and serves only to construct the socket. For HTTP, request() writes a message and hands over
 * to read(), which parses one response through a buffer kept between calls. read_until() collects
 * into a string of its own, so bytes that one of them has taken in beyond its answer are not seen
 * by the other. For WebSocket, connect() must come first, and the pong and ping records change
 * only while a later call is reading frames.
 */
#include "net/test_client.hpp"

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

#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace testnet {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

void set_receive_timeout(int fd, std::chrono::milliseconds t) {
    timeval tv{};
    // Whole seconds and the rest in microseconds: 1500 ms becomes 1 s and 500000 us. A zero
    // timeval means no time limit to the kernel.
    tv.tv_sec = static_cast<time_t>(t.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

std::optional<std::string> Reply::header(std::string_view name) const {
    for (auto& [k, v] : headers)
        if (beast::iequals(k, name)) return v;
    // A header that is present but empty returns an empty string, so callers can tell it from a
    // missing one.
    return std::nullopt;
}

struct HttpConn::Impl {
    Impl(std::chrono::milliseconds t) : socket(io), timeout(t) {}
    // Declared before the socket, which is built on it and has to be destroyed first.
    asio::io_context io;
    tcp::socket socket;
    std::chrono::milliseconds timeout;
    // Keeps bytes received past the end of one response, which the next read() starts from.
    beast::flat_buffer buffer;
    std::string raw;
};

HttpConn::HttpConn(std::uint16_t port, std::chrono::milliseconds timeout) : impl_(std::make_unique<Impl>(timeout)) {
    impl_->socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // The descriptor exists only once connect() has opened the socket. A refused connection throws
    // before this point.
    set_receive_timeout(impl_->socket.native_handle(), timeout);
}

HttpConn::~HttpConn() = default;

bool HttpConn::open_and_quiet(std::chrono::milliseconds within) {
    pollfd p{impl_->socket.native_handle(), POLLIN, 0};
    // Zero means the full wait passed without an event. Data, an EOF and a failed poll all give
    // another value, hence false.
    return ::poll(&p, 1, static_cast<int>(within.count())) == 0;
}

Reply HttpConn::request(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers,
                        std::string body) {
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    // string_to_verb knows only the standard methods; any other name is sent as the caller spelled
    // it.
    if (req.method() == http::verb::unknown) req.method_string(method);
    req.set(http::field::host, "127.0.0.1");
    // set() replaces, so a caller's Host wins over the default above, and the last of several
    // equal names is the one sent.
    for (auto& [k, v] : headers) req.set(k, v);
    req.body() = std::move(body);
    // Adds the Content-Length. A POST with no body still announces a length of 0, while a GET
    // without one carries no such header.
    if (!req.body().empty() || req.method() == http::verb::post) req.prepare_payload();
    http::write(impl_->socket, req);
    return read(req.method() == http::verb::head);
}

void HttpConn::send_raw(std::string_view text) { asio::write(impl_->socket, asio::buffer(text)); }

Reply HttpConn::read(bool head) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    // The answer to a HEAD may announce a length, but no body follows; without the skip the parser
    // would wait for it.
    parser.skip(head);
    http::read(impl_->socket, impl_->buffer, parser);
    auto& res = parser.get();
    Reply out;
    out.status = res.result_int();
    // A header sent twice gives two entries, which a map would merge.
    for (auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    out.body = res.body();
    out.keep_alive = res.keep_alive();
    return out;
}

std::string HttpConn::read_until(std::string_view marker) {
    boost::system::error_code ec;
    // n counts up to the end of the marker, though raw may hold more. With marker "##" and raw
    // "ab##cd", n is 4: "ab##" is returned and "cd" stays for the next call.
    auto n = asio::read_until(impl_->socket, asio::dynamic_buffer(impl_->raw), marker, ec);
    if (ec) return {};
    auto text = impl_->raw.substr(0, n);
    impl_->raw.erase(0, n);
    return text;
}

void HttpConn::close() {
    // Taking the error code keeps close() from throwing on a socket that is already closed.
    boost::system::error_code ec;
    impl_->socket.close(ec);
}

// Asio's blocking read waits on without end once SO_RCVTIMEO expires, so the wait is a poll.
bool HttpConn::closed_by_server() {
    pollfd p{impl_->socket.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(impl_->timeout.count())) != 1) return false;
    char c;
    boost::system::error_code ec;
    // poll also reports ordinary data as readable, so only a read tells it from a close. A waiting
    // byte is consumed and the result is false.
    impl_->socket.read_some(asio::buffer(&c, 1), ec);
    // A peer that closes with input still unread may send a reset instead of an EOF.
    return ec == asio::error::eof || ec == asio::error::connection_reset;
}

Reply http_call(std::uint16_t port, std::string method, std::string target,
                std::vector<std::pair<std::string, std::string>> headers, std::string body) {
    // The connection lasts for this one exchange and closes on return.
    HttpConn c(port);
    return c.request(std::move(method), std::move(target), std::move(headers), std::move(body));
}

struct WsClient::Impl {
    Impl() : ws(io) {}
    asio::io_context io;
    websocket::stream<tcp::socket> ws;
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}
WsClient::~WsClient() = default;

int WsClient::connect(std::uint16_t port, std::string target, std::vector<std::pair<std::string, std::string>> headers,
                      std::chrono::milliseconds timeout) {
    auto& ws = impl_->ws;
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    set_receive_timeout(ws.next_layer().native_handle(), timeout);
    // The stream keeps the decorator, so it holds its own copy of the headers.
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        for (auto& [k, v] : headers) req.set(k, v);
    }));
    // Beast calls this from inside its reading calls, so a test must read before it looks at pongs
    // or pings. Beast answers pings by itself.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::pong) pongs.emplace_back(payload);
        if (kind == websocket::frame_type::ping) ++pings;
    });
    websocket::response_type res;
    boost::system::error_code ec;
    // A refused upgrade sets ec but still fills res, so a 403 comes back as a status and its body
    // can be checked.
    ws.handshake(res, "127.0.0.1", target, ec);
    upgrade_body = res.body();
    return res.result_int();
}

void WsClient::send(std::string_view text) {
    // The text or binary choice sticks to the stream, so both senders set it each time.
    impl_->ws.text(true);
    impl_->ws.write(asio::buffer(text));
}

void WsClient::send_binary(std::string_view data) {
    impl_->ws.binary(true);
    impl_->ws.write(asio::buffer(data));
}

// A control frame carries at most 125 bytes of payload.
void WsClient::ping(std::string_view payload) { impl_->ws.ping(websocket::ping_data(payload.data(), payload.size())); }

WsMessage WsClient::read() {
    beast::flat_buffer b;
    boost::system::error_code ec;
    impl_->ws.read(b, ec);
    if (ec == websocket::error::closed) return {WsMessage::Closed, {}};
    if (ec) return {WsMessage::Error, ec.message()};
    return {impl_->ws.got_text() ? WsMessage::Text : WsMessage::Binary, beast::buffers_to_string(b.data())};
}

WsMessage WsClient::read_slowly(std::size_t step, std::chrono::milliseconds pause, std::size_t slow_bytes) {
    auto& ws = impl_->ws;
    ws.next_layer().set_option(asio::socket_base::receive_buffer_size(static_cast<int>(step)));
    beast::flat_buffer b;
    boost::system::error_code ec;
    // With step 1000 and slow_bytes 3000, the loop pauses at 1000 and 2000 bytes and runs without
    // pauses from 3000 on. A message that ends within a step leaves before the pause.
    for (std::size_t next = step;; next += step) {
        do {
            ws.read_some(b, next - b.size(), ec);
            if (ec == websocket::error::closed) return {WsMessage::Closed, {}};
            if (ec) return {WsMessage::Error, ec.message()};
        } while (b.size() < next && !ws.is_message_done());
        if (ws.is_message_done()) break;
        if (b.size() < slow_bytes) std::this_thread::sleep_for(pause);
    }
    return {ws.got_text() ? WsMessage::Text : WsMessage::Binary, beast::buffers_to_string(b.data())};
}

WsMessage WsClient::read_text() {
    for (;;) {
        auto m = read();
        if (m.kind != WsMessage::Binary) return m;
    }
}

WsCloseReason WsClient::close_reason() const {
    // Filled in once the peer's close frame has been read.
    const auto& r = impl_->ws.reason();
    return {static_cast<std::uint16_t>(r.code), std::string(r.reason.data(), r.reason.size())};
}

void WsClient::close(std::uint16_t code) {
    boost::system::error_code ec;
    // Sends the close frame and then discards incoming messages until the peer's own close frame
    // or an error.
    impl_->ws.close(websocket::close_reason(code), ec);
}

void WsClient::close_socket() { impl_->ws.next_layer().close(); }

void WsClient::reset_socket() {
    auto& s = impl_->ws.next_layer();
    // Lingering for zero seconds makes close() drop unsent data and send a reset, so it has to be
    // set first.
    s.set_option(boost::asio::socket_base::linger(true, 0));
    s.close();
}

}  // namespace testnet
