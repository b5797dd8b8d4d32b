#include "fakes/ws_fake_server.hpp"

#include "support/self_signed.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <condition_variable>
#include <optional>

namespace vellomar::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// Held by shared_ptr from the server object, the accept loop and each connection, so it outlives
// the server while any of them still runs. `mu` guards `connections`, `received` and the peers'
// pongs; the scripts, port and TLS settings are fixed before the accept loop starts and are read
// without it.
struct WsFakeServer::State {
    explicit State(asio::io_context& io) : acceptor(asio::make_strand(io)), tls_ctx(ssl::context::tls_server) {}
    tcp::acceptor acceptor;
    ssl::context tls_ctx;
    SelfSigned cert;
    bool tls = true;
    std::vector<WsScript> scripts;
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    int connections = 0;
    std::uint16_t port = 0;
    std::vector<std::pair<int, std::string>> received;
};

namespace {

using Inbox = asio::experimental::channel<void(boost::system::error_code, std::string)>;
using IoHandler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
using TeardownHandler = asio::any_completion_handler<void(boost::system::error_code)>;

// The stream under the WebSocket layer, TLS or plain. One type for both keeps Beast's WebSocket
// operations instantiated once instead of once per stream, and its reads and writes take
// type-erased handlers, so the TLS and socket operations under them are instantiated once too.
class FakeStream {
public:
    using executor_type = asio::any_io_executor;

    // Each constructor fills just one of `tls_` and `plain_`, and the other methods choose their
    // path by whether `tls_` is set.
    explicit FakeStream(tcp::socket socket) : plain_(std::move(socket)) {}
    FakeStream(tcp::socket socket, ssl::context& ctx) : tls_(std::in_place, std::move(socket), ctx) {}

    executor_type get_executor() { return lowest().get_executor(); }
    tcp::socket& lowest() { return tls_ ? tls_->next_layer() : *plain_; }

    // Only for a stream built with a TLS context, since it uses `tls_` unchecked.
    asio::awaitable<void> tls_handshake() { co_await tls_->async_handshake(ssl::stream_base::server, asio::use_awaitable); }

    // A read or write "some" may move fewer bytes than asked: the first non-empty buffer is enough.
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](IoHandler handler, asio::mutable_buffer b) { read_some(b, std::move(handler)); }, token,
            first_of<asio::mutable_buffer>(buffers));
    }
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](IoHandler handler, asio::const_buffer b) { write_some(b, std::move(handler)); }, token,
            first_of<asio::const_buffer>(buffers));
    }

    // The erased handlers are bound to the connection's strand, which every operation on it
    // runs on anyway: the erased handler's own executor type cannot be asked for a post.
    void read_some(asio::mutable_buffer b, IoHandler handler) {
        auto bound = asio::bind_executor(get_executor(), std::move(handler));
        if (tls_) tls_->async_read_some(b, std::move(bound));
        else plain_->async_read_some(b, std::move(bound));
    }
    void write_some(asio::const_buffer b, IoHandler handler) {
        auto bound = asio::bind_executor(get_executor(), std::move(handler));
        if (tls_) tls_->async_write_some(b, std::move(bound));
        else plain_->async_write_some(b, std::move(bound));
    }
    // Passes the closing on to Beast's teardown for the real stream type; the TLS and TCP
    // overloads live in different namespaces.
    void teardown(beast::role_type role, TeardownHandler handler) {
        auto bound = asio::bind_executor(get_executor(), std::move(handler));
        if (tls_) beast::async_teardown(role, *tls_, std::move(bound));
        else websocket::async_teardown(role, *plain_, std::move(bound));
    }

private:
    template <class Buffer, class Buffers>
    static Buffer first_of(const Buffers& buffers) {
        // For buffers of 0, 5 and 7 bytes this picks the 5; the caller's composed operation comes
        // back for the rest. If all are empty, the result is an empty buffer.
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            Buffer b(*it);
            if (b.size() != 0) return b;
        }
        return Buffer();
    }

    std::optional<ssl::stream<tcp::socket>> tls_;
    std::optional<tcp::socket> plain_;
};

// Found by argument-dependent lookup when the WebSocket layer closes the connection.
template <class Handler>
void async_teardown(beast::role_type role, FakeStream& stream, Handler&& handler) {
    stream.teardown(role, TeardownHandler(std::forward<Handler>(handler)));
}

// Found the same way when it gives up on a connection: to Beast the stream is its own lowest layer.
void beast_close_socket(FakeStream& stream) {
    boost::system::error_code ignored;
    stream.lowest().close(ignored);
}

using WsStream = websocket::stream<FakeStream>;

class FakePeer final : public WsPeer {
public:
    // The inbox holds 4096 messages; beyond that the pump waits in its send, and stops reading,
    // until the script takes one. Beast calls the control callback from within a read, so pongs
    // are collected only because pump() keeps one going.
    FakePeer(WsStream& ws, std::string target, std::shared_ptr<WsFakeServer::State> st, int number)
        : ws_(ws), target_(std::move(target)), st_(std::move(st)), number_(number), inbox_(ws.get_executor(), 4096) {
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            if (kind != websocket::frame_type::pong) return;
            std::lock_guard lock(st_->mu);
            pongs_.emplace_back(payload.data(), payload.size());
        });
    }

    const std::string& target() const override { return target_; }

    // Reads for the script, so that a client's frames are taken in while the script writes.
    asio::awaitable<void> pump() {
        beast::flat_buffer buffer;
        for (;;) {
            // async_read appends to the buffer, so without this a message would start with the
            // text of the one before.
            buffer.clear();
            auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
            if (ec) break;
            std::string text(static_cast<const char*>(buffer.data().data()), n);
            {
                std::lock_guard lock(st_->mu);
                // Recorded before it goes to the inbox, so received() shows a message even if the
                // script never asks for it.
                st_->received.emplace_back(number_, text);
            }
            st_->cv.notify_all();
            auto [sec] = co_await inbox_.async_send(boost::system::error_code{}, std::move(text), asio::as_tuple(asio::use_awaitable));
            if (sec) break;
        }
        // A recv() waiting on an empty inbox ends at once with nullopt instead of sitting out its
        // timeout.
        inbox_.close();
        // Must stay the last step: once serve_ws() sees it, the peer is destroyed.
        pump_done_ = true;
    }

    asio::awaitable<std::optional<std::string>> recv(std::chrono::milliseconds wait) override {
        asio::steady_timer timer(ws_.get_executor());
        timer.expires_after(wait);
        // Whichever finishes first wins and the other is cancelled. Index 0 is the inbox, index 1
        // the timer; the caller gets nullopt for a timeout and for a closed inbox alike.
        auto got = co_await (inbox_.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (got.index() != 0) co_return std::nullopt;
        auto& [ec, text] = std::get<0>(got);
        if (ec) co_return std::nullopt;
        co_return std::move(text);
    }

    asio::awaitable<bool> send(std::string text) override {
        // The frame type is a lasting setting of the stream, so each send sets its own; otherwise
        // a text after send_binary() would go out as binary.
        ws_.text(true);
        auto [ec, n] = co_await ws_.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
        co_return !ec;
    }

    asio::awaitable<bool> send_binary(std::string bytes) override {
        ws_.binary(true);
        auto [ec, n] = co_await ws_.async_write(asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
        co_return !ec;
    }

    asio::awaitable<void> ping(std::string payload) override {
        // Beast's ping_data holds at most 125 characters; a longer payload throws into the script.
        co_await ws_.async_ping(websocket::ping_data(payload.c_str()), asio::as_tuple(asio::use_awaitable));
    }

    asio::awaitable<void> close(std::uint16_t code, std::string reason) override {
        websocket::close_reason why;
        // Code 0 sends a close frame without status, and the reason is then left out too.
        if (code != 0) {
            why.code = code;
            why.reason = reason;
        }
        co_await ws_.async_close(why, asio::as_tuple(asio::use_awaitable));
        drop();
    }

    // Cuts the TCP connection with no close frame and no TLS shutdown. Errors are ignored so that
    // it can run twice, as it does when a script calls close() and serve_ws() drops the peer
    // afterwards.
    void drop() override {
        boost::system::error_code ignored;
        ws_.next_layer().lowest().shutdown(tcp::socket::shutdown_both, ignored);
        ws_.next_layer().lowest().close(ignored);
    }

    std::vector<std::string> pongs() const override {
        std::lock_guard lock(st_->mu);
        return pongs_;
    }

    // Needs no lock: pump() writes it and serve_ws() reads it on the same strand.
    bool pump_done_ = false;

private:
    WsStream& ws_;
    std::string target_;
    std::shared_ptr<WsFakeServer::State> st_;
    int number_;
    Inbox inbox_;
    std::vector<std::string> pongs_;
};

asio::awaitable<void> serve_ws(WsStream& ws, std::shared_ptr<WsFakeServer::State> st, int number) {
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> req;
    // The upgrade request is read here rather than by async_accept, so that its target can be
    // given to the peer.
    co_await beast::http::async_read(ws.next_layer(), buffer, req, asio::use_awaitable);
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(10);
    // With no idle limit and no automatic pings, a silent client stays connected and the pings it
    // sees come from the script.
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws.set_option(t);
    co_await ws.async_accept(req, asio::use_awaitable);
    FakePeer peer(ws, std::string(req.target()), st, number);
    // The last script serves all later connections: with two scripts, connections 0, 1, 2 and 3
    // get scripts 0, 1, 1 and 1. There must be at least one.
    const auto& script = st->scripts[std::min<std::size_t>(static_cast<std::size_t>(number), st->scripts.size() - 1)];
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, peer.pump(), asio::detached);
    // An exception from a script ends its own connection only; the drop and the wait below still
    // have to run.
    try {
        co_await script(peer);
    } catch (const std::exception&) {
    }
    // Makes the pump's pending read fail, which is what lets it finish.
    peer.drop();
    // The pump refers to the peer: wait until it has seen the end.
    asio::steady_timer wait(ex);
    while (!peer.pump_done_) {
        wait.expires_after(std::chrono::milliseconds(1));
        co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<WsFakeServer::State> st, int number) {
    try {
        if (st->tls) {
            WsStream ws(std::move(socket), st->tls_ctx);
            // The WebSocket upgrade travels inside TLS, so this handshake has to come first.
            co_await ws.next_layer().tls_handshake();
            co_await serve_ws(ws, st, number);
        } else {
            WsStream ws(std::move(socket));
            co_await serve_ws(ws, st, number);
        }
    } catch (const std::exception&) {
        // The client hung up or failed the handshake.
    }
}

asio::awaitable<void> accept_loop(std::shared_ptr<WsFakeServer::State> st) {
    for (;;) {
        auto [ec, socket] = co_await st->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        // Closing the acceptor, as the destructor does, ends the loop here.
        if (ec) co_return;
        int number = 0;
        {
            std::lock_guard lock(st->mu);
            // Numbers start at 0: the first connection gets 0 while the count becomes 1.
            number = st->connections++;
        }
        st->cv.notify_all();
        auto strand = asio::make_strand(st->acceptor.get_executor());
        // The accepted socket belongs to the acceptor's strand. Releasing its handle and wrapping
        // it again moves it to a strand of its own, so connections don't hold each other up.
        asio::co_spawn(strand, serve_connection(tcp::socket(strand, tcp::v4(), socket.release()), st, number),
                       asio::detached);
    }
}

}  // namespace

WsFakeServer::WsFakeServer(asio::io_context& io, std::vector<WsScript> scripts, bool tls) : state_(std::make_shared<State>(io)) {
    state_->scripts = std::move(scripts);
    state_->tls = tls;
    if (tls) {
        // Made out to "localhost" because url() names that host and a verifying client compares
        // the two.
        state_->cert = make_self_signed("localhost");
        state_->tls_ctx.use_certificate_chain(asio::buffer(state_->cert.cert_pem));
        state_->tls_ctx.use_private_key(asio::buffer(state_->cert.key_pem), ssl::context::pem);
    }
    // Port 0 lets the system choose a free port, which is read back after the bind.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    state_->acceptor.open(ep.protocol());
    state_->acceptor.bind(ep);
    // Listening starts before the constructor returns, so a client may connect at once and waits
    // in the backlog until the io_context runs.
    state_->acceptor.listen();
    state_->port = state_->acceptor.local_endpoint().port();
    asio::co_spawn(state_->acceptor.get_executor(), accept_loop(state_), asio::detached);
}

WsFakeServer::~WsFakeServer() {
    // The acceptor is closed on its own strand, not from the calling thread, and the captured
    // State keeps it alive until then. Connections already being served run on to their end.
    asio::post(state_->acceptor.get_executor(), [st = state_] {
        boost::system::error_code ignored;
        st->acceptor.close(ignored);
    });
}

std::uint16_t WsFakeServer::port() const { return state_->port; }

std::string WsFakeServer::url() const {
    return std::string(state_->tls ? "wss" : "ws") + "://localhost:" + std::to_string(port());
}

const std::string& WsFakeServer::ca_pem() const { return state_->cert.cert_pem; }

int WsFakeServer::connections() const {
    std::lock_guard lock(state_->mu);
    return state_->connections;
}

// A copy in order of arrival over all connections, each text paired with its connection's number.
std::vector<std::pair<int, std::string>> WsFakeServer::received() const {
    std::lock_guard lock(state_->mu);
    return state_->received;
}

// Blocks the calling thread, so the io_context has to run on another one. Connections count from
// the accept on, before any handshake; false means the timeout passed with fewer than n.
bool WsFakeServer::wait_for_connections(int n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, timeout, [&] { return state_->connections >= n; });
}

}  // namespace vellomar::test
