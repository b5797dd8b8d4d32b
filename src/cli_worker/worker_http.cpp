#include "cli_worker/worker_http.hpp"

#include "core/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace vellomar::cli_worker {

namespace {

constexpr std::string_view WORKER_HTTP_TARGET = "vellomar_cli_worker::http";

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::size_t BODY_LIMIT = 16u << 20;
constexpr auto READ_IDLE = 120s;
constexpr auto WRITE_LIMIT = 30s;

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<HttpHandler> handler) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(BODY_LIMIT);
        stream.expires_after(READ_IDLE);
        auto [read_ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (read_ec) break;
        auto req = parser.release();
        // An invocation may take minutes; the client's own time limit covers it.
        stream.expires_never();
        HttpCall call;
        call.method = std::string(req.method_string());
        call.target = std::string(req.target());
        if (auto it = req.find(http::field::authorization); it != req.end()) call.authorization = std::string(it->value());
        call.body = std::move(req.body());
        HttpReply reply = co_await (*handler)(std::move(call));
        http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
        res.set(http::field::content_type, reply.content_type);
        res.keep_alive(req.keep_alive());
        res.body() = std::move(reply.body);
        res.prepare_payload();
        stream.expires_after(WRITE_LIMIT);
        auto [write_ec, w] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
        if (write_ec || !res.keep_alive()) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

class BeastServer final : public HttpServer {
public:
    BeastServer(asio::io_context& io, tcp::acceptor acceptor, HttpHandler handler)
        : io_(io), acceptor_(std::make_shared<tcp::acceptor>(std::move(acceptor))),
          handler_(std::make_shared<HttpHandler>(std::move(handler))) {
        asio::co_spawn(io_, accept_loop(acceptor_, handler_), asio::detached);
    }
    ~BeastServer() override { stop(); }

    std::uint16_t port() const override { return port_ = port_ ? port_ : acceptor_->local_endpoint().port(); }
    void stop() override {
        asio::post(io_, [acceptor = acceptor_] {
            beast::error_code ignored;
            acceptor->close(ignored);
        });
    }

private:
    static asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<HttpHandler> handler) {
        for (;;) {
            auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) {
                if (!acceptor->is_open()) co_return;
                log::emit(log::Level::Warn, WORKER_HTTP_TARGET, "accept failed", {{"error", ec.message()}});
                continue;
            }
            asio::co_spawn(acceptor->get_executor(), serve_connection(std::move(socket), handler), asio::detached);
        }
    }

    asio::io_context& io_;
    std::shared_ptr<tcp::acceptor> acceptor_;
    std::shared_ptr<HttpHandler> handler_;
    mutable std::uint16_t port_ = 0;
};

}  // namespace

Result<std::unique_ptr<HttpServer>> start_http_server(asio::io_context& io, const std::string& host, std::uint16_t port,
                                                      HttpHandler handler) {
    beast::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (ec) return fail(Error::gateway("invalid listen address " + host + ": " + ec.message()));
    tcp::acceptor acceptor(io);
    const tcp::endpoint endpoint(address, port);
    if (acceptor.open(endpoint.protocol(), ec); ec) return fail(Error::gateway("listen: " + ec.message()));
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (acceptor.bind(endpoint, ec); ec)
        return fail(Error::gateway(fmt::format("cannot listen on {}:{}: {}", host, port, ec.message())));
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail(Error::gateway("listen: " + ec.message()));
    return std::make_unique<BeastServer>(io, std::move(acceptor), std::move(handler));
}

}  // namespace vellomar::cli_worker
