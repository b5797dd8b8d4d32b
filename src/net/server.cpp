#include "net/server.hpp"

#include "core/log.hpp"
#include "net/ws_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <atomic>
#include <unordered_map>

namespace vellomar::net {

namespace {

constexpr std::string_view SERVER_TARGET = "vellomar_net::server";

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::asio::as_tuple;
using boost::asio::use_awaitable;

std::string os_error_text(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category())
        return fmt::format("{} (os error {})", ec.message(), ec.value());
    return ec.message();
}

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
    Impl(asio::any_io_executor ex, Router r, ServerOptions o)
        : executor(std::move(ex)), router(std::move(r)), options(o), acceptor(executor) {}

    asio::any_io_executor executor;
    Router router;
    ServerOptions options;
    tcp::acceptor acceptor;
    std::atomic<bool> stopping{false};

    mutable std::mutex mu;
    std::unordered_map<std::uint64_t, std::shared_ptr<detail::ConnHandle>> conns;
    std::uint64_t next_id = 0;

    std::uint64_t track(std::shared_ptr<detail::ConnHandle> h) {
        std::lock_guard lock(mu);
        conns.emplace(++next_id, std::move(h));
        return next_id;
    }
    void untrack(std::uint64_t id) {
        std::lock_guard lock(mu);
        conns.erase(id);
    }
    std::size_t count() const {
        std::lock_guard lock(mu);
        return conns.size();
    }
    void stop_all(bool force) {
        std::vector<std::shared_ptr<detail::ConnHandle>> all;
        {
            std::lock_guard lock(mu);
            for (auto& [id, h] : conns) all.push_back(h);
        }
        for (auto& h : all)
            asio::post(h->strand, [h, force] {
                if (h->stop) h->stop(force);
            });
    }

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> run_connection(tcp::socket socket);
};

namespace {

HttpRequest to_request(http::request<http::string_body>& msg) {
    HttpRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    req.headers.reserve(8);
    for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.body = std::move(msg.body());
    return req;
}

http::response<http::string_body> to_wire(HttpResponse res, unsigned version, bool keep_alive, bool head) {
    http::response<http::string_body> out{static_cast<http::status>(res.status), version};
    for (auto& [k, v] : res.headers) out.insert(k, v);
    out.body() = std::move(res.body);
    out.keep_alive(keep_alive);
    out.prepare_payload();
    if (head) out.body().clear();  // the length of the GET answer stays in the header
    return out;
}

class SseWriterImpl final : public SseWriter {
public:
    SseWriterImpl(beast::tcp_stream& stream, unsigned version, const ServerOptions& options, const std::atomic<bool>& stopping)
        : stream_(stream), version_(version), options_(options), stopping_(stopping) {}

    asio::awaitable<bool> respond(HttpResponse response) override {
        if (started_) co_return false;
        started_ = true;
        auto wire = to_wire(std::move(response), version_, false, false);
        stream_.expires_after(options_.write_timeout);
        auto [ec, n] = co_await http::async_write(stream_, wire, as_tuple(use_awaitable));
        ok_ = !ec;
        co_return ok_;
    }

    asio::awaitable<bool> send(std::string_view event, std::string_view data, std::string_view id) override {
        std::string text;
        if (!id.empty()) text += fmt::format("id: {}\n", id);
        if (!event.empty()) text += fmt::format("event: {}\n", event);
        // Each line of the data becomes its own data field; the client joins them with '\n'.
        std::size_t start = 0;
        for (;;) {
            auto nl = data.find('\n', start);
            text += "data: ";
            text += data.substr(start, nl == std::string_view::npos ? nl : nl - start);
            text += '\n';
            if (nl == std::string_view::npos) break;
            start = nl + 1;
        }
        text += '\n';
        co_return co_await write(std::move(text));
    }

    asio::awaitable<bool> comment(std::string_view text) override {
        co_return co_await write(fmt::format(": {}\n\n", text));
    }

    void add_header(std::string name, std::string value) override { extra_.emplace_back(std::move(name), std::move(value)); }

    bool started() const { return started_; }

private:
    asio::awaitable<bool> write(std::string text) {
        if (!ok_ || stopping_) co_return false;
        if (!started_) {
            started_ = true;
            std::string head = fmt::format(
                "HTTP/1.{} 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\nconnection: close\r\n",
                version_ == 10 ? 0 : 1);
            for (auto& [k, v] : extra_) head += fmt::format("{}: {}\r\n", k, v);
            head += "\r\n";
            text = head + text;
        }
        stream_.expires_after(options_.write_timeout);
        auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(text), as_tuple(use_awaitable));
        ok_ = !ec;
        co_return ok_;
    }

    beast::tcp_stream& stream_;
    unsigned version_;
    const ServerOptions& options_;
    const std::atomic<bool>& stopping_;
    Headers extra_;
    bool started_ = false;
    bool ok_ = true;
};

}  // namespace

asio::awaitable<void> HttpServer::Impl::accept_loop() {
    auto self = shared_from_this();
    while (!stopping) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(executor), as_tuple(use_awaitable));
        if (ec) {
            if (stopping || ec == asio::error::operation_aborted || !acceptor.is_open()) break;
            // Out of descriptors and the like: wait a moment instead of spinning.
            log::warn(SERVER_TARGET, "accept failed: {}", ec.message());
            asio::steady_timer pause(executor, std::chrono::milliseconds(50));
            co_await pause.async_wait(as_tuple(use_awaitable));
            continue;
        }
        if (count() >= options.max_connections) {
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        auto ex = socket.get_executor();
        asio::co_spawn(ex, run_connection(std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> HttpServer::Impl::run_connection(tcp::socket socket) {
    auto self = shared_from_this();
    auto handle = std::make_shared<detail::ConnHandle>();
    handle->strand = socket.get_executor();
    const auto id = track(handle);
    struct Untrack {
        Impl* impl;
        std::uint64_t id;
        std::shared_ptr<detail::ConnHandle> h;
        ~Untrack() {
            h->stop = nullptr;
            impl->untrack(id);
        }
    } untrack{this, id, handle};

    RequestContext ctx;
    {
        boost::system::error_code ec;
        auto peer = socket.remote_endpoint(ec);
        if (ec) co_return;
        ctx.peer_ip = peer.address().to_string();
        ctx.peer_port = peer.port();
        ctx.loopback = is_loopback_address(ctx.peer_ip);
    }
    socket.set_option(tcp::no_delay(true));
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    bool idle = false;
    bool close_after = false;
    handle->stop = [&](bool force) {
        close_after = true;
        if (force || idle) stream.socket().cancel();
    };
    if (stopping) co_return;

    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
        stream.expires_after(options.idle_timeout);
        idle = true;
        auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, as_tuple(use_awaitable));
        idle = false;
        if (ec) {
            if (ec == http::error::header_limit) {
                auto wire = to_wire(HttpResponse::text(431, "request header too large"), 11, false, false);
                stream.expires_after(options.write_timeout);
                co_await http::async_write(stream, wire, as_tuple(use_awaitable));
            } else if (ec != http::error::end_of_stream && ec != asio::error::operation_aborted &&
                       ec != beast::error::timeout && ec != asio::error::eof && ec != asio::error::connection_reset &&
                       buffer.size() > 0) {
                auto wire = to_wire(HttpResponse::text(400, "bad request"), 11, false, false);
                stream.expires_after(options.write_timeout);
                co_await http::async_write(stream, wire, as_tuple(use_awaitable));
            }
            break;
        }
        auto& head = parser.get();
        const unsigned version = head.version();
        std::string path(head.target().substr(0, head.target().find('?')));
        auto match = router.match(head.method_string(), path);

        std::size_t limit = match.route ? match.route->options.body_limit : 0;
        // The header is already parsed, so the parser checks a declared length no more.
        if (match.route && parser.content_length() && *parser.content_length() > limit) {
            auto wire = to_wire(HttpResponse::text(413, "length limit exceeded"), head.version(), false, false);
            stream.expires_after(options.write_timeout);
            co_await http::async_write(stream, wire, as_tuple(use_awaitable));
            break;
        }
        parser.body_limit(limit);
        if (!parser.is_done()) {
            if (!match.route) {
                // Nothing will read this body: answer and drop the connection instead.
                close_after = true;
            } else {
                if (auto expect = head[http::field::expect]; beast::iequals(expect, "100-continue")) {
                    static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
                    stream.expires_after(options.write_timeout);
                    co_await asio::async_write(stream, asio::buffer(cont), as_tuple(use_awaitable));
                }
                stream.expires_after(options.body_timeout);
                auto [bec, bn] = co_await http::async_read(stream, buffer, parser, as_tuple(use_awaitable));
                if (bec) {
                    if (bec == http::error::body_limit) {
                        auto wire = to_wire(HttpResponse::text(413, "length limit exceeded"), version, false, false);
                        stream.expires_after(options.write_timeout);
                        co_await http::async_write(stream, wire, as_tuple(use_awaitable));
                    }
                    break;
                }
            }
        }
        const bool keep_alive = parser.get().keep_alive() && !close_after && !stopping;
        const bool is_head = head.method() == http::verb::head;

        HttpResponse response;
        if (!match.route) {
            response = HttpResponse::text(match.status, match.status == 405   ? "method not allowed"
                                                        : match.status == 400 ? "invalid path parameter"
                                                                              : "not found");
            if (!match.allow.empty()) response.headers.emplace_back("allow", match.allow);
        } else if (auto* ws = std::get_if<WsHandler>(&match.route->target)) {
            auto msg = parser.release();
            if (!beast::websocket::is_upgrade(msg)) {
                response = HttpResponse::text(400, "WebSocket upgrade expected");
            } else {
                auto req = to_request(msg);
                req.params = std::move(match.params);
                WsAdmission admission;
                try {
                    admission = co_await (*ws)(req, ctx);
                } catch (const std::exception& e) {
                    log::error(SERVER_TARGET, "WebSocket admission failed: {}", e.what());
                    admission.refusal = HttpResponse::text(500, "internal error");
                }
                if (admission.refusal || !admission.session) {
                    response = admission.refusal ? std::move(*admission.refusal) : HttpResponse::empty(500);
                } else {
                    handle->stop = nullptr;
                    co_await detail::run_websocket(std::move(stream), std::move(msg), std::move(admission), ctx, *handle,
                                           stopping);
                    co_return;
                }
            }
        } else if (auto* sse = std::get_if<SseHandler>(&match.route->target)) {
            auto msg = parser.release();
            auto req = to_request(msg);
            req.params = std::move(match.params);
            SseWriterImpl writer(stream, version, options, stopping);
            try {
                co_await (*sse)(req, ctx, writer);
            } catch (const std::exception& e) {
                log::error(SERVER_TARGET, "event stream handler failed: {}", e.what());
            }
            if (!writer.started()) co_await writer.respond(HttpResponse::empty(204));
            break;
        } else {
            auto msg = parser.release();
            auto req = to_request(msg);
            req.params = std::move(match.params);
            const auto& handler = std::get<Handler>(match.route->target);
            try {
                response = co_await handler(req, ctx);
            } catch (const std::exception& e) {
                log::error(SERVER_TARGET, "handler of {} {} failed: {}", req.method, req.path, e.what());
                response = HttpResponse::text(500, "internal error");
            }
        }

        const bool again = keep_alive && !close_after && !stopping;
        auto wire = to_wire(std::move(response), version, again, is_head);
        stream.expires_after(options.write_timeout);
        auto [wec, wn] = co_await http::async_write(stream, wire, as_tuple(use_awaitable));
        if (wec || !again) break;
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.socket().close(ignored);
}

HttpServer::HttpServer(asio::any_io_executor executor, Router router, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(router), options)) {}

HttpServer::~HttpServer() = default;

asio::awaitable<core::Result<void>> HttpServer::bind(std::string address) {
    auto colon = address.rfind(':');
    if (colon == std::string::npos) co_return core::fail(core::Error::io("invalid socket address"));
    std::string host = address.substr(0, colon);
    std::string port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    tcp::resolver resolver(impl_->executor);
    auto [rec, results] = co_await resolver.async_resolve(host, port, tcp::resolver::numeric_service,
                                                         as_tuple(use_awaitable));
    if (rec || results.empty()) co_return core::fail(core::Error::io("could not resolve to any address"));
    boost::system::error_code last;
    for (const auto& entry : results) {
        auto& acc = impl_->acceptor;
        boost::system::error_code ec;
        if (acc.is_open()) acc.close(ec);
        acc.open(entry.endpoint().protocol(), ec);
        if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acc.bind(entry.endpoint(), ec);
        if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) co_return core::Result<void>{};
        last = ec;
        acc.close(ec);
    }
    co_return core::fail(core::Error::io(os_error_text(last)));
}

std::uint16_t HttpServer::port() const {
    boost::system::error_code ec;
    auto ep = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

std::size_t HttpServer::open_connections() const { return impl_->count(); }

asio::awaitable<void> HttpServer::serve(asio::awaitable<void> stop_trigger) {
    auto impl = impl_;
    asio::co_spawn(impl->executor, impl->accept_loop(), asio::detached);
    co_await std::move(stop_trigger);
    impl->stopping = true;
    asio::post(impl->executor, [impl] {
        boost::system::error_code ec;
        impl->acceptor.close(ec);
    });
    impl->stop_all(false);
    asio::steady_timer tick(impl->executor);
    const auto deadline = std::chrono::steady_clock::now() + impl->options.drain_timeout;
    bool forced = false;
    while (impl->count() > 0) {
        if (!forced && std::chrono::steady_clock::now() >= deadline) {
            impl->stop_all(true);
            forced = true;
        }
        tick.expires_after(std::chrono::milliseconds(5));
        co_await tick.async_wait(as_tuple(use_awaitable));
    }
}

}  // namespace vellomar::net
