// The floor of the gateway start figure: a bare Beast server that binds 127.0.0.1:$VELLOMAR_PORT
// and answers every request with 200 "ok", one connection at a time. It is exec'd exactly as the
// gateway is, so the ratio of the two start times is what our start adds to a server's.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstdlib>
#include <string>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

int main() {
    const char* port = std::getenv("VELLOMAR_PORT");
    if (!port) return 2;
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                             static_cast<unsigned short>(std::atoi(port))));
    for (;;) {
        tcp::socket socket(io);
        acceptor.accept(socket);
        boost::beast::flat_buffer buffer;
        boost::system::error_code ec;
        for (;;) {
            http::request<http::empty_body> req;
            http::read(socket, buffer, req, ec);
            if (ec) break;
            http::response<http::string_body> res(http::status::ok, req.version());
            res.set(http::field::content_type, "text/plain");
            res.body() = "ok";
            res.keep_alive(req.keep_alive());
            res.prepare_payload();
            http::write(socket, res, ec);
            if (ec || !res.keep_alive()) break;
        }
    }
}
