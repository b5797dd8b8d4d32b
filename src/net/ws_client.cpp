/*
 * Opens client WebSocket connections over plain TCP or TLS and wraps each one behind WsClient. The
 * connect coroutine checks the URL and headers, then resolves, connects, runs the TLS handshake
 * for wss and sends the upgrade, all under a deadline timer; a failure at any step comes back as
 * an error result, not an exception. The resulting client keeps its stream in a shared State,
 * which pending operations hold so that they can finish after the client object is gone. Once a
 * read fails or close() begins, State::finished makes later reads return without touching the
 * socket.
 */
#include "net/ws_client.hpp"

#include "core/utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>
#include <fmt/core.h>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

namespace vellomar::net {

namespace asio = boost::asio;
using core::Error;
using core::fail;

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;

struct WsTarget {
    bool tls = false;
    std::string host;
    std::string port;
    std::string host_header;  // host[:port]
    std::string resource;     // path and query
    std::string origin;       // scheme://host[:port], the only part errors name
};

// The host loses its IPv6 brackets for the resolver and gets them back for the Host header. User
// info and fragment are dropped, since no field takes them.
std::optional<WsTarget> parse_ws_url(std::string_view url) {
    auto rv = urls::parse_uri(url);
    if (!rv.has_value() || !rv->has_authority() || rv->encoded_host().empty()) return std::nullopt;
    WsTarget t;
    const auto scheme = rv->scheme();
    if (scheme == "wss") t.tls = true;
    else if (scheme != "ws") return std::nullopt;
    t.host = rv->host_address();
    std::uint16_t port = t.tls ? 443 : 80;
    if (rv->has_port() && !rv->port().empty()) {
        port = rv->port_number();
        // port_number() gives 0 for a port above 65535 too, so this turns away 70000 as well as a
        // literal 0.
        if (port == 0) return std::nullopt;
    }
    t.port = std::to_string(port);
    const bool v6 = rv->host_type() == urls::host_type::ipv6;
    t.host_header = v6 ? "[" + t.host + "]" : std::string(rv->encoded_host());
    // Only a port that differs from the scheme's default is named: wss with port 443 gives a bare
    // host, ws with port 443 gives host:443.
    if (port != (t.tls ? 443 : 80)) t.host_header += ":" + t.port;
    t.resource = rv->encoded_path().empty() ? std::string("/") : std::string(rv->encoded_path());
    if (rv->has_query()) t.resource += "?" + std::string(rv->encoded_query());
    t.origin = std::string(t.tls ? "wss://" : "ws://") + t.host_header;
    return t;
}

// Accepts visible ASCII without HTTP separators. The unsigned char matters: with a signed one,
// bytes from 0x80 up would be negative.
bool header_name_ok(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (c <= 0x20 || c >= 0x7F || std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) != std::string_view::npos)
            return false;
    return true;
}

// A line break in a value would end the header and let the rest be read as further headers.
bool header_value_ok(std::string_view v) {
    return std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Extra authorities add to the system's trusted ones instead of replacing them. This checks the
// certificate chain only; connect() sets the name it must match. A PEM that cannot be loaded
// throws, which connect() turns into its error.
std::unique_ptr<ssl::context> client_tls_context(const WsClientOptions& options) {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    ctx->set_default_verify_paths();
    ctx->set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    if (options.extra_ca_pem) ctx->add_certificate_authority(asio::buffer(*options.extra_ca_pem));
    return ctx;
}

bool ip_literal(const std::string& host) {
    // 16 bytes hold the larger of the two results, an IPv6 address.
    unsigned char buf[16];
    return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Stream is a TCP socket, bare or inside a TLS stream; get_lowest_layer reaches the socket in
// both, so closing works alike.
template <class Stream>
class WsClientImpl final : public WsClient {
public:
    struct State {
        template <class... A>
        explicit State(A&&... a) : ws(std::forward<A>(a)...) {}
        std::unique_ptr<ssl::context> tls;  // outlives the stream that refers to it
        websocket::stream<Stream> ws;
        beast::flat_buffer buffer;
        std::function<void(bool, std::string_view)> control;
        bool finished = false;
    };

    WsClientImpl(std::shared_ptr<State> state, std::string status) : state_(std::move(state)), status_(std::move(status)) {
        // The callback lives inside State's own stream, so it holds a raw pointer: a shared one
        // would be a cycle that keeps State alive forever. Close frames are left out because
        // read() reports them.
        state_->ws.control_callback([st = state_.get()](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::close || !st->control) return;
            st->control(kind == websocket::frame_type::ping, std::string_view(payload.data(), payload.size()));
        });
    }

    ~WsClientImpl() override {
        boost::system::error_code ignored;
        // Closing the socket makes a read still pending complete with an error; it works on its
        // own reference to State, not on this object.
        beast::get_lowest_layer(state_->ws).close(ignored);
    }

    std::string upgrade_status() const override { return status_; }

    asio::awaitable<WsMessage> read() override {
        auto st = state_;  // kept alive across the wait
        WsMessage out;
        if (st->finished) co_return out;
        // The buffer is reused between messages, so the previous one must go first or its bytes
        // would precede the new ones.
        st->buffer.clear();
        auto [ec, n] = co_await st->ws.async_read(st->buffer, asio::as_tuple(asio::use_awaitable));
        if (!ec) {
            out.kind = st->ws.got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Binary;
            out.data.assign(static_cast<const char*>(st->buffer.data().data()), n);
            co_return out;
        }
        st->finished = true;
        if (ec == websocket::error::closed) {
            out.kind = WsMessage::Kind::Closed;
            const auto& reason = st->ws.reason();
            // A Close may carry no code; close_code then keeps its default.
            if (reason.code != websocket::close_code::none) out.close_code = static_cast<std::uint16_t>(reason.code);
            // These errors mean that the connection went away without a Close, including when
            // abort() or the destructor closed the socket here; they give Ended, not Error. An
            // oversized message falls through to Error.
            out.close_reason = std::string(reason.reason.data(), reason.reason.size());
        } else if (ec == asio::error::eof || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
                   ec == ssl::error::stream_truncated || ec == asio::error::connection_reset) {
            out.kind = WsMessage::Kind::Ended;
        } else {
            out.kind = WsMessage::Kind::Error;
            out.data = ec.message();
        }
        co_return out;
    }

    // The text is taken by value so that the coroutine frame owns the bytes until the write
    // completes. The stream allows one write at a time, so await each before starting the next.
    asio::awaitable<Result<void>> write_text(std::string text) override {
        auto st = state_;
        st->ws.text(true);
        auto [ec, n] = co_await st->ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) co_return fail(Error::io("WebSocket write failed: " + ec.message()));
        co_return Result<void>{};
    }

    asio::awaitable<void> close(std::uint16_t code) override {
        auto st = state_;
        if (st->finished || !st->ws.is_open()) co_return;
        // Set before the first wait, so that a read started while the Close is in progress returns
        // at once.
        st->finished = true;
        asio::steady_timer guard(co_await asio::this_coro::executor);
        // async_close waits for the peer's Close in answer; a peer that never sends one is cut off
        // after 5 seconds.
        guard.expires_after(std::chrono::seconds(5));
        guard.async_wait([weak = std::weak_ptr<State>(st)](boost::system::error_code ec) {
            if (ec) return;
            if (auto s = weak.lock()) {
                boost::system::error_code ignored;
                beast::get_lowest_layer(s->ws).close(ignored);
            }
        });
        co_await st->ws.async_close(websocket::close_reason(code), asio::as_tuple(asio::use_awaitable));
        guard.cancel();
    }

    // Drops the connection without a Close frame. The work is posted so that the socket is touched
    // on the stream's executor, and the weak pointer makes it do nothing if State has gone by
    // then.
    void abort() override {
        asio::post(state_->ws.get_executor(), [weak = std::weak_ptr<State>(state_)] {
            if (auto s = weak.lock()) {
                boost::system::error_code ignored;
                beast::get_lowest_layer(s->ws).shutdown(tcp::socket::shutdown_both, ignored);
                beast::get_lowest_layer(s->ws).close(ignored);
            }
        });
    }

    // The stream's callback looks this up for each Ping or Pong, so it can be replaced later, and
    // an empty function turns reporting off.
    void on_control(std::function<void(bool, std::string_view)> callback) override { state_->control = std::move(callback); }

private:
    std::shared_ptr<State> state_;
    std::string status_;
};

template <class Stream>
asio::awaitable<std::string> upgrade(websocket::stream<Stream>& ws, const WsTarget& t, const WsClientOptions& options) {
    // The stream's own timers are off: the caller's deadline covers the handshake, and afterwards
    // no idle limit applies and no keep-alive pings go out.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = websocket::stream_base::none();
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    ws.read_message_max(options.max_message_bytes);
    ws.set_option(websocket::stream_base::decorator([&options](websocket::request_type& req) {
        req.set(beast::http::field::user_agent, options.user_agent);
        // set() replaces a field of the same name, so a User-Agent among the headers wins over
        // options.user_agent.
        for (const auto& [name, value] : options.headers) req.set(name, value);
    }));
    websocket::response_type res;
    co_await ws.async_handshake(res, t.host_header, t.resource, asio::use_awaitable);
    co_return fmt::format("{} {}", res.result_int(), std::string_view(res.reason().data(), res.reason().size()));
}

// Once the socket belongs to the stream, the deadline still guards the upgrade: it now closes
// the stream's socket, unless the stream is gone.
template <class State>
void guard_upgrade(asio::steady_timer& deadline, const std::shared_ptr<State>& state, const std::shared_ptr<bool>& timed_out,
                   std::chrono::milliseconds limit) {
    // The earlier wait refers to the plain socket, which has been moved from, so it must be
    // replaced. The limit starts anew: with 10 seconds, lookup and connect get up to 10, then TLS
    // and upgrade another 10.
    deadline.cancel();
    deadline.expires_after(limit);
    deadline.async_wait([weak = std::weak_ptr<State>(state), timed_out](boost::system::error_code ec) {
        if (ec) return;
        *timed_out = true;
        if (auto s = weak.lock()) {
            boost::system::error_code ignored;
            beast::get_lowest_layer(s->ws).close(ignored);
        }
    });
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<WsClient>>> WsClient::connect(std::string url, WsClientOptions options) {
    auto target = parse_ws_url(url);
    if (!target) co_return fail(Error::io("WebSocket connect failed: invalid or unsupported URL"));
    // Checked before any network work; the error names the header but not its value.
    for (const auto& [name, value] : options.headers)
        if (!header_name_ok(name) || !header_value_ok(value))
            co_return fail(Error::io(fmt::format("WebSocket connect to {} failed: invalid header {}", target->origin, name)));

    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    tcp::socket socket(ex);
    asio::steady_timer deadline(ex);
    // The deadline ends whatever step is pending: it cancels the lookup and closes the socket.
    auto timed_out = std::make_shared<bool>(false);
    deadline.expires_after(options.connect_timeout);
    deadline.async_wait([&resolver, &socket, timed_out](boost::system::error_code ec) {
        // A cancelled wait may complete after the coroutine's frame is gone, so the captured
        // references must not be used before this test.
        if (ec) return;
        *timed_out = true;
        resolver.cancel();
        boost::system::error_code ignored;
        socket.close(ignored);
    });
    // A step cut short by the deadline reports only a cancelled operation, so the flag decides the
    // text.
    auto failed = [&](std::string why) {
        deadline.cancel();
        return fail(Error::io(fmt::format("WebSocket connect to {} failed: {}", target->origin, *timed_out ? "timed out" : why)));
    };

    try {
        auto endpoints = co_await resolver.async_resolve(target->host, target->port, asio::use_awaitable);
        // The lookup may have succeeded just as the deadline fired. Going on would reopen the
        // closed socket with no timer left to end the attempt.
        if (*timed_out) co_return failed("timed out");
        co_await asio::async_connect(socket, endpoints, asio::use_awaitable);
        socket.set_option(tcp::no_delay(true));
        if (!target->tls) {
            using Impl = WsClientImpl<tcp::socket>;
            auto state = std::make_shared<Impl::State>(std::move(socket));
            guard_upgrade(deadline, state, timed_out, options.connect_timeout);
            auto status = co_await upgrade(state->ws, *target, options);
            deadline.cancel();
            co_return std::make_unique<Impl>(std::move(state), std::move(status));
        }
        using Impl = WsClientImpl<ssl::stream<tcp::socket>>;
        auto tls = client_tls_context(options);
        // The stream refers to the context object itself; moving the unique_ptr into State
        // afterwards leaves that object where it is.
        auto state = std::make_shared<Impl::State>(std::move(socket), *tls);
        state->tls = std::move(tls);
        guard_upgrade(deadline, state, timed_out, options.connect_timeout);
        SSL* handle = state->ws.next_layer().native_handle();
        // Without a name or address to match, any certificate from a trusted authority would pass
        // for this host. Server name indication carries DNS names only, so it is not sent for an
        // address. Both must be set before the handshake.
        if (ip_literal(target->host)) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), target->host.c_str());
        } else {
            SSL_set_tlsext_host_name(handle, target->host.c_str());
            SSL_set1_host(handle, target->host.c_str());
        }
        co_await state->ws.next_layer().async_handshake(ssl::stream_base::client, asio::use_awaitable);
        auto status = co_await upgrade(state->ws, *target, options);
        deadline.cancel();
        co_return std::make_unique<Impl>(std::move(state), std::move(status));
    } catch (const boost::system::system_error& e) {
        // Caught ahead of its base std::exception to report the plain text of the error code.
        co_return failed(e.code().message());
    } catch (const std::exception& e) {
        co_return failed(e.what());
    }
}

}  // namespace vellomar::net
