#include "net/http_client.hpp"

#include "core/base64.hpp"
#include "core/runtime.hpp"
#include "core/uuid.hpp"
#include "core/utf8.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <array>
#include <fmt/core.h>
#include <boost/asio/use_awaitable.hpp>

namespace vellomar::net {

namespace asio = boost::asio;
namespace utf8 = core::utf8;
using core::base64_encode;
using core::fail;
using core::Error;

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t HEADER_LIMIT = 64 * 1024;

// A transport failure with a text that is safe to log: it names the origin only, never the
// path or query, which may carry a token (chat bot APIs put theirs in the path).
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "HTTP request to <origin> failed: <why>" for the exception being handled; called in a catch.
Error request_failure(std::string_view origin) {
    std::string why;
    try {
        throw;
    } catch (const boost::system::system_error& e) {
        why = e.code() == beast::error::timeout        ? "timed out"
              : e.code() == http::error::body_limit ? "response body too large"
                                                      : e.code().message();
    } catch (const std::exception& e) {
        why = e.what();
    }
    return Error::io(fmt::format("HTTP request to {} failed: {}", origin, why));
}

using utf8::iequals_ascii;  // header names compare ignoring ASCII case

bool is_ip_literal(const std::string& host) {
    unsigned char buf[16];
    return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

struct Target {
    bool https = false;
    std::string host;  // decoded, IPv6 without brackets
    std::uint16_t port = 0;
    std::string origin_form;  // path and query
    std::string authority;    // host[:port] as the Host header carries it
    std::string origin;       // scheme://authority, for messages

    std::string absolute_form() const { return origin + origin_form; }
};

std::optional<Target> parse_target(std::string_view url) {
    auto rv = urls::parse_uri(url);
    if (!rv.has_value()) return std::nullopt;
    Target t;
    auto scheme = rv->scheme_id();
    if (scheme == urls::scheme::https) t.https = true;
    else if (scheme != urls::scheme::http) return std::nullopt;
    if (!rv->has_authority() || rv->encoded_host().empty()) return std::nullopt;
    t.host = rv->host_address();
    const bool v6 = rv->host_type() == urls::host_type::ipv6;
    t.port = t.https ? 443 : 80;
    if (rv->has_port() && !rv->port().empty()) {
        t.port = rv->port_number();
        if (t.port == 0) return std::nullopt;
    }
    t.origin_form = rv->encoded_path().empty() ? std::string("/") : std::string(rv->encoded_path());
    if (rv->has_query()) t.origin_form += "?" + std::string(rv->encoded_query());
    t.authority = v6 ? "[" + t.host + "]" : std::string(rv->encoded_host());
    if (t.port != (t.https ? 443 : 80)) t.authority += ":" + std::to_string(t.port);
    t.origin = std::string(t.https ? "https://" : "http://") + t.authority;
    return t;
}

struct Proxy {
    std::string host;
    std::uint16_t port = 80;
    std::optional<std::string> authorization;  // "Basic ..."
};

Proxy parse_proxy(const std::string& text) {
    std::string url = text.find("://") == std::string::npos ? "http://" + text : text;
    auto rv = urls::parse_uri(url);
    if (!rv.has_value() || rv->encoded_host().empty()) throw Failure("invalid proxy address");
    if (rv->scheme_id() != urls::scheme::http) throw Failure("unsupported proxy scheme (only http:// proxies)");
    Proxy p;
    p.host = rv->host_address();
    if (rv->has_port() && !rv->port().empty()) p.port = rv->port_number();
    if (p.port == 0) throw Failure("invalid proxy port");
    if (rv->has_userinfo()) p.authorization = "Basic " + base64_encode(std::string(rv->user()) + ":" + std::string(rv->password()));
    return p;
}

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (c <= 0x20 || c >= 0x7F || std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) != std::string_view::npos)
            return false;
    return true;
}

bool safe_header_value(std::string_view v) {
    return std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Resolves the name, giving up at the deadline. The lookup itself cannot be interrupted, so the
// first of the two to finish answers and the other is dropped. Runs on the request's strand.
asio::awaitable<tcp::resolver::results_type> resolve(const std::string& host, std::uint16_t port, Clock::time_point deadline) {
    using Results = tcp::resolver::results_type;
    // An address literal (every local fake, a loopback model server) needs no lookup, and Asio's
    // resolver would wake a thread of its own for it.
    boost::system::error_code literal_ec;
    if (const auto address = asio::ip::make_address(host, literal_ec); !literal_ec)
        co_return Results::create(tcp::endpoint(address, port), host, std::to_string(port));
    auto ex = co_await asio::this_coro::executor;
    auto start = [&](auto handler) {
        using Handler = decltype(handler);
        struct Race {
            explicit Race(const asio::any_io_executor& e) : resolver(e), timer(e) {}
            tcp::resolver resolver;
            asio::steady_timer timer;
            std::optional<Handler> handler;
        };
        auto race = std::make_shared<Race>(ex);
        race->handler.emplace(std::move(handler));
        auto finish = [race](boost::system::error_code ec, Results results) {
            if (!race->handler) return;
            auto h = std::move(*race->handler);
            race->handler.reset();
            race->timer.cancel();
            race->resolver.cancel();
            auto home = asio::get_associated_executor(h, race->timer.get_executor());
            asio::post(home, [h = std::move(h), ec, results = std::move(results)]() mutable {
                std::move(h)(ec, std::move(results));
            });
        };
        race->timer.expires_at(deadline);
        race->timer.async_wait([finish](boost::system::error_code ec) {
            if (!ec) finish(beast::error::timeout, {});
        });
        race->resolver.async_resolve(host, std::to_string(port), [finish](boost::system::error_code ec, Results r) {
            finish(ec, std::move(r));
        });
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code, Results)>(
        std::move(start), asio::use_awaitable);
}

// One connection of one exchange, confined to the request's strand. The deadline timer closes
// the socket, which ends whatever operation is pending; `timed_out` tells that apart from a
// peer that hung up.
struct Connection {
    explicit Connection(const asio::any_io_executor& ex) : socket(ex), timer(ex) {}
    tcp::socket socket;
    std::optional<ssl::stream<tcp::socket&>> tls;
    asio::steady_timer timer;
    bool timed_out = false;

    static void arm(const std::shared_ptr<Connection>& c, Clock::time_point when) {
        c->timer.expires_at(when);
        c->timer.async_wait([weak = std::weak_ptr<Connection>(c)](boost::system::error_code ec) {
            if (ec) return;
            if (auto conn = weak.lock()) {
                conn->timed_out = true;
                boost::system::error_code ignored;
                conn->socket.close(ignored);
            }
        });
    }
};

}  // namespace

struct KeptConnection {
    // Every request of the slot runs on this strand, the one the kept socket and timer belong to.
    std::optional<asio::strand<asio::any_io_executor>> strand;
    std::shared_ptr<Connection> conn;
    std::string origin;
};

std::shared_ptr<KeptConnection> make_kept_connection() { return std::make_shared<KeptConnection>(); }

namespace {

// A request the caller gave up on: touched only on the request's strand. The connection in use is
// closed, which ends whatever operation is pending on it; a request not connected yet stops
// before it connects.
struct Abort {
    bool requested = false;
    std::weak_ptr<Connection> conn;
};

// Reads one response into the parser. Beast's parser is fed by hand rather than through its
// composed read: it keeps this file a fraction of the compile time.
template <class Stream>
asio::awaitable<void> read_response(Stream& stream, http::response_parser<http::string_body>& parser) {
    std::string pending;
    std::array<char, 16 * 1024> chunk;
    while (!parser.is_done()) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        boost::system::error_code perr;
        if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
            // A peer that closes before a byte of an answer sent none: that is a failed exchange,
            // not the end of a body (and the parser must not be told of an end it never began).
            if (!parser.got_some()) throw boost::system::system_error(ec);
            // The end of a body delimited by closing the connection; anything else is cut short.
            parser.put_eof(perr);
            if (perr) throw boost::system::system_error(perr);
            break;
        }
        if (ec) throw boost::system::system_error(ec);
        pending.append(chunk.data(), n);
        while (!pending.empty() && !parser.is_done()) {
            auto used = parser.put(asio::buffer(pending), perr);
            pending.erase(0, used);
            if (perr == http::error::need_more) break;
            if (perr) throw boost::system::system_error(perr);
        }
    }
}

// A body that is never stored: each piece the parser takes goes straight to the caller's sink.
// A sink that wants no more makes the parser stop with `aborted`.
struct SinkBody {
    struct value_type {
        const std::function<bool(std::string_view)>* sink = nullptr;
        bool stopped = false;
    };
    struct reader {
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
        void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }
        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
            ec = {};
            std::size_t used = 0;
            for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
                const asio::const_buffer b = *it;
                if (b.size() == 0) continue;
                if (body_.sink && *body_.sink &&
                    !(*body_.sink)(std::string_view(static_cast<const char*>(b.data()), b.size()))) {
                    body_.stopped = true;
                    ec = asio::error::operation_aborted;
                    return used + b.size();
                }
                used += b.size();
            }
            return used;
        }
        void finish(boost::system::error_code& ec) { ec = {}; }

    private:
        value_type& body_;
    };
};

// Feeds the parser until its header is complete: Beast's parser stops after the header unless
// told to be eager, so no body byte has reached the sink yet.
template <class Stream, class Parser>
asio::awaitable<void> read_until(Stream& stream, Parser& parser, std::string& pending, bool header_only) {
    std::array<char, 64 * 1024> chunk;
    auto feed = [&] {
        boost::system::error_code perr;
        while (!pending.empty() && !parser.is_done() && !(header_only && parser.is_header_done())) {
            auto used = parser.put(asio::buffer(pending), perr);
            pending.erase(0, used);
            if (perr == http::error::need_more) break;
            if (perr) throw boost::system::system_error(perr);
        }
    };
    feed();
    while (!parser.is_done() && !(header_only && parser.is_header_done())) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
            if (!parser.got_some()) throw boost::system::system_error(ec);
            boost::system::error_code perr;
            parser.put_eof(perr);
            if (perr) throw boost::system::system_error(perr);
            break;
        }
        if (ec) throw boost::system::system_error(ec);
        pending.append(chunk.data(), n);
        feed();
    }
}

template <class Stream>
asio::awaitable<void> write_all(Stream& stream, const std::string& wire) {
    co_await asio::async_write(stream, asio::buffer(wire), asio::use_awaitable);
}

// The head and then the body, written from where each is: a large body is never copied behind
// its head.
template <class Stream>
asio::awaitable<void> write_all(Stream& stream, const std::string& head, const std::string& body) {
    const std::array<asio::const_buffer, 2> wire{asio::buffer(head), asio::buffer(body)};
    co_await asio::async_write(stream, wire, asio::use_awaitable);
}

ClientResponse to_response(http::response_parser<http::string_body>& parser) {
    auto& res = parser.get();
    ClientResponse out;
    out.status = static_cast<int>(res.result_int());
    for (const auto& field : res) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    out.body = std::move(res.body());
    return out;
}

void add_header(std::string& wire, std::string_view name, std::string_view value) {
    wire.append(name).append(": ").append(value).append("\r\n");
}

}  // namespace

struct HttpClient::Impl {
    HttpClientOptions options;
    HttpProxySettings proxy;
    mutable std::once_flag tls_once;
    mutable std::unique_ptr<ssl::context> tls;

    // Built on the first https request: loading the system trust store is not free, and most
    // short commands never make one.
    ssl::context& tls_context() const {
        std::call_once(tls_once, [this] {
            auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
            ctx->set_default_verify_paths();
            ctx->set_verify_mode(ssl::verify_peer);
            SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
            if (options.extra_ca_pem)
                ctx->add_certificate_authority(asio::buffer(*options.extra_ca_pem));
            tls = std::move(ctx);
        });
        return *tls;
    }

    std::optional<Proxy> proxy_for(const Target& t) const {
        const auto& setting = t.https ? proxy.https_proxy : proxy.http_proxy;
        if (!setting || bypasses_proxy(t.host, proxy.no_proxy)) return std::nullopt;
        return parse_proxy(*setting);
    }

    // The request's head as it goes on the wire, the body to follow it as it stands. Header
    // names and values were checked, so no text of the caller can start a header or a request
    // of its own.
    std::string wire_head(const ClientRequest& req, const Target& t, const std::optional<Proxy>& via) const {
        if (!is_token(req.method)) throw Failure("invalid request method");
        for (const auto& [name, value] : req.headers)
            if (!is_token(name) || !safe_header_value(value)) throw Failure("invalid header " + name);
        auto given = [&](std::string_view name) {
            return std::any_of(req.headers.begin(), req.headers.end(), [&](const auto& h) { return iequals_ascii(h.first, name); });
        };
        std::string wire;
        // Plain http through a proxy names the whole address; https goes through a tunnel.
        wire.append(req.method).append(" ").append(via && !t.https ? t.absolute_form() : t.origin_form).append(" HTTP/1.1\r\n");
        if (!given("host")) add_header(wire, "Host", t.authority);
        if (!given("user-agent")) add_header(wire, "User-Agent", options.user_agent);
        for (const auto& [name, value] : req.headers)
            if (!iequals_ascii(name, "content-length")) add_header(wire, name, value);
        if (via && !t.https && via->authorization) add_header(wire, "Proxy-Authorization", *via->authorization);
        const bool sends_body = !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
        if (sends_body) add_header(wire, "Content-Length", std::to_string(req.body.size()));
        wire.append("\r\n");
        return wire;
    }

    static void configure(http::response_parser<http::string_body>& parser, std::size_t body_limit, bool no_body) {
        parser.header_limit(HEADER_LIMIT);
        parser.body_limit(body_limit);
        parser.skip(no_body);
    }

    asio::awaitable<void> tunnel(Connection& conn, const Target& t, const Proxy& via) const {
        const std::string authority = (t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host) + ":" +
                                      std::to_string(t.port);
        std::string wire = "CONNECT " + authority + " HTTP/1.1\r\n";
        add_header(wire, "Host", authority);
        add_header(wire, "User-Agent", options.user_agent);
        if (via.authorization) add_header(wire, "Proxy-Authorization", *via.authorization);
        wire.append("\r\n");
        co_await write_all(conn.socket, wire);
        http::response_parser<http::string_body> parser;
        configure(parser, 0, true);  // a CONNECT answer has no body; the tunnel follows it
        co_await read_response(conn.socket, parser);
        const auto status = parser.get().result_int();
        if (status / 100 != 2) throw Failure(fmt::format("proxy refused the tunnel with status {}", status));
    }

    // The proxy a request goes through: none for one whose address is checked.
    std::optional<Proxy> route_of(const ClientRequest& req, const Target& t) const {
        return req.allow_address ? std::nullopt : proxy_for(t);
    }

    // Whether the request's slot may carry its connection: no proxy, no address check. The
    // slot's connection is then taken when it is to the same origin and still open.
    static bool may_keep(const ClientRequest& req, const std::optional<Proxy>& via) {
        return req.keep_alive && !via && !req.allow_address;
    }

    // A connection to the target (or its proxy) with the request written on it; TLS set up for
    // https. Throws as the exchange does.
    asio::awaitable<std::shared_ptr<Connection>> open(const ClientRequest& req, const Target& t, Clock::time_point deadline,
                                                      const std::shared_ptr<Abort>& abort, bool& reused) const {
        asio::any_io_executor ex = co_await asio::this_coro::executor;
        const auto via = route_of(req, t);
        const std::string head = wire_head(req, t, via);
        reused = false;
        if (may_keep(req, via)) {
            auto kept = std::exchange(req.keep_alive->conn, nullptr);
            if (kept && req.keep_alive->origin == t.origin && kept->socket.is_open()) {
                if (abort->requested) throw Failure("cancelled");
                abort->conn = kept;
                kept->timed_out = false;
                Connection::arm(kept, deadline);
                bool written = true;
                try {
                    if (kept->tls) co_await write_all(*kept->tls, head, req.body);
                    else co_await write_all(kept->socket, head, req.body);
                } catch (const boost::system::system_error&) {
                    written = false;  // closed while kept: a new connection carries the request
                }
                if (written) {
                    reused = true;
                    co_return kept;
                }
                if (kept->timed_out) throw Failure("timed out");
            }
        }
        const std::string& host = via ? via->host : t.host;
        const std::uint16_t port = via ? via->port : t.port;
        const auto connect_deadline = std::min(deadline, Clock::now() + req.connect_timeout);
        auto endpoints = co_await resolve(host, port, connect_deadline);
        if (req.allow_address)
            for (const auto& entry : endpoints)
                if (!req.allow_address(entry.endpoint().address().to_string()))
                    throw Failure("the host resolves to an address that is not allowed");

        auto conn = std::make_shared<Connection>(ex);
        if (abort->requested) throw Failure("cancelled");
        abort->conn = conn;
        try {
            Connection::arm(conn, connect_deadline);
            co_await asio::async_connect(conn->socket, endpoints, asio::use_awaitable);
            Connection::arm(conn, deadline);
            if (!t.https) {
                co_await write_all(conn->socket, head, req.body);
                co_return conn;
            }
            if (via) co_await tunnel(*conn, t, *via);
            auto& tls = conn->tls.emplace(conn->socket, tls_context());
            SSL* ssl_handle = tls.native_handle();
            if (is_ip_literal(t.host)) {
                X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_handle), t.host.c_str());
            } else {
                SSL_set_tlsext_host_name(ssl_handle, t.host.c_str());
                SSL_set1_host(ssl_handle, t.host.c_str());
            }
            co_await tls.async_handshake(ssl::stream_base::client, asio::use_awaitable);
            co_await write_all(tls, head, req.body);
        } catch (const boost::system::system_error&) {
            if (conn->timed_out) throw Failure("timed out");
            throw;
        }
        co_return conn;
    }

    asio::awaitable<ClientResponse> exchange(const ClientRequest& req, const Target& t, Clock::time_point deadline,
                                             const std::shared_ptr<Abort>& abort) const {
        const bool idempotent = req.method == "GET" || req.method == "HEAD";
        for (int attempt = 0;; ++attempt) {
            bool reused = false;
            auto conn = co_await open(req, t, deadline, abort, reused);
            http::response_parser<http::string_body> parser;
            configure(parser, options.max_body_bytes, req.method == "HEAD");
            bool again = false;
            try {
                if (conn->tls) co_await read_response(*conn->tls, parser);
                else co_await read_response(conn->socket, parser);
            } catch (const boost::system::system_error&) {
                if (conn->timed_out) throw Failure("timed out");
                // A kept connection the server had closed answers nothing at all.
                if (!(reused && idempotent && attempt == 0 && !parser.got_some() && !abort->requested)) throw;
                again = true;
            }
            if (again) continue;
            if (req.keep_alive && parser.keep_alive() && may_keep(req, route_of(req, t))) {
                conn->timer.cancel();  // the deadline was this request's
                req.keep_alive->conn = conn;
                req.keep_alive->origin = t.origin;
            }
            co_return to_response(parser);
        }
    }

    // One streamed exchange: the head, then (unless it is a redirect to follow, or on_head says
    // no) the body through the sink. True when the body was read to its end.
    asio::awaitable<bool> stream_exchange(const ClientRequest& req, const Target& t, Clock::time_point deadline,
                                          const std::shared_ptr<Abort>& abort, const StreamHandlers& handlers,
                                          StreamHead& head, bool& redirect) const {
        bool reused = false;
        auto conn = co_await open(req, t, deadline, abort, reused);
        http::response_parser<SinkBody> parser;
        parser.header_limit(HEADER_LIMIT);
        parser.body_limit(boost::none);
        parser.skip(req.method == "HEAD");
        parser.get().body().sink = &handlers.on_chunk;
        std::string pending;
        try {
            auto read = [&](bool header_only) -> asio::awaitable<void> {
                if (conn->tls) co_await read_until(*conn->tls, parser, pending, header_only);
                else co_await read_until(conn->socket, parser, pending, header_only);
            };
            co_await read(true);
            const auto& res = parser.get();
            head.status = static_cast<int>(res.result_int());
            head.headers.clear();
            for (const auto& field : res) head.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            head.url = req.url;
            redirect = req.max_redirects > 0 && is_redirect(head.status) && head.header("location");
            if (redirect) co_return false;
            if (handlers.on_head && !handlers.on_head(head)) co_return false;
            try {
                co_await read(false);
            } catch (const boost::system::system_error& e) {
                if (parser.get().body().stopped && e.code() == asio::error::operation_aborted) co_return false;
                throw;
            }
        } catch (const boost::system::system_error&) {
            if (conn->timed_out) throw Failure("timed out");
            throw;
        }
        co_return true;
    }

    // The status and location of a redirect to follow.
    struct Redirect {
        int status = 0;
        std::string location;
    };

    // Asks the request's address with `ask` (a Target to an awaitable pair of the answer and the
    // redirect to follow, if any), and again each address a redirect leads to.
    template <class Answer, class Ask>
    asio::awaitable<Result<Answer>> following_redirects(ClientRequest& req, Ask ask) const {
        std::string origin = "(invalid address)";
        try {
            for (int followed = 0;; ++followed) {
                auto target = parse_target(req.url);
                if (!target) co_return fail(Error::io("HTTP request failed: invalid or unsupported URL"));
                origin = target->origin;
                auto [answer, redirect] = co_await ask(*target);
                if (!redirect) co_return std::move(answer);
                if (followed >= req.max_redirects)
                    co_return fail(Error::io(fmt::format("HTTP request to {} failed: too many redirects", origin)));
                if (!follow(req, *target, redirect->status, redirect->location))
                    co_return fail(Error::io(fmt::format("HTTP request to {} failed: invalid redirect location", origin)));
            }
        } catch (const std::exception&) {
            co_return fail(request_failure(origin));
        }
    }

    asio::awaitable<Result<StreamEnd>> run_stream(ClientRequest req, StreamHandlers handlers, std::shared_ptr<Abort> abort) const {
        const auto deadline = Clock::now() + req.timeout;
        co_return co_await following_redirects<StreamEnd>(
            req, [&](const Target& target) -> asio::awaitable<std::pair<StreamEnd, std::optional<Redirect>>> {
                StreamEnd end;
                bool redirect = false;
                end.body_complete = co_await stream_exchange(req, target, deadline, abort, handlers, end.head, redirect);
                std::optional<Redirect> next;
                if (redirect) next = Redirect{end.head.status, std::string(*end.head.header("location"))};
                co_return std::pair{std::move(end), std::move(next)};
            });
    }

    asio::awaitable<Result<ClientResponse>> run(ClientRequest req, std::shared_ptr<Abort> abort) const {
        const auto deadline = Clock::now() + req.timeout;
        co_return co_await following_redirects<ClientResponse>(
            req, [&](const Target& target) -> asio::awaitable<std::pair<ClientResponse, std::optional<Redirect>>> {
                auto res = co_await exchange(req, target, deadline, abort);
                res.url = req.url;
                std::optional<Redirect> next;
                auto location = res.header("location");
                if (req.max_redirects > 0 && is_redirect(res.status) && location) next = Redirect{res.status, std::string(*location)};
                co_return std::pair{std::move(res), std::move(next)};
            });
    }

    // Turns the request into the one the redirect asks for; false when the location is unusable.
    static bool follow(ClientRequest& req, const Target& from, int status, std::string_view location) {
        auto base = urls::parse_uri(req.url);
        auto ref = urls::parse_uri_reference(location);
        if (!base.has_value() || !ref.has_value()) return false;
        urls::url next(*base);
        if (!next.resolve(*ref).has_value()) return false;
        next.remove_fragment();
        auto to = parse_target(next.buffer());
        if (!to) return false;
        req.url = std::string(next.buffer());
        const bool to_get = (status == 303 && req.method != "HEAD") || ((status == 301 || status == 302) && req.method == "POST");
        auto drop = [&](std::string_view name) {
            std::erase_if(req.headers, [&](const auto& h) { return iequals_ascii(h.first, name); });
        };
        if (to_get) {
            req.method = "GET";
            req.body.clear();
            drop("content-type");
            drop("content-length");
        }
        // Credentials meant for one origin are not handed to another.
        if (to->origin != from.origin) {
            drop("authorization");
            drop("cookie");
        }
        return true;
    }
};

namespace {

// RFC 7578 (and what browsers send): a field or file name travels inside a quoted string.
std::string quoted_form_name(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += "%22";
        else if (c == '\r') out += "%0D";
        else if (c == '\n') out += "%0A";
        else out += c;
    }
    return out + "\"";
}

std::string fresh_boundary() {
    std::array<unsigned char, 16> bytes;
    core::random_bytes(bytes.data(), bytes.size());
    std::string out = "----vellomar";
    for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

}  // namespace

MultipartBody write_multipart(const std::vector<FormPart>& parts) {
    std::string boundary = fresh_boundary();
    auto used = [&](const std::string& b) {
        return std::any_of(parts.begin(), parts.end(), [&](const FormPart& p) { return p.body.find(b) != std::string::npos; });
    };
    while (used(boundary)) boundary = fresh_boundary();
    MultipartBody out;
    out.content_type = "multipart/form-data; boundary=" + boundary;
    for (const auto& part : parts) {
        out.body.append("--").append(boundary).append("\r\n");
        out.body.append("Content-Disposition: form-data; name=").append(quoted_form_name(part.name));
        if (part.filename) out.body.append("; filename=").append(quoted_form_name(*part.filename));
        out.body.append("\r\n");
        if (part.content_type && safe_header_value(*part.content_type))
            out.body.append("Content-Type: ").append(*part.content_type).append("\r\n");
        out.body.append("\r\n").append(part.body).append("\r\n");
    }
    out.body.append("--").append(boundary).append("--\r\n");
    return out;
}

HttpClient::HttpClient(HttpClientOptions options) {
    auto impl = std::make_shared<Impl>();
    impl->proxy = options.proxy ? *options.proxy : HttpProxySettings::from_environment();
    impl->options = std::move(options);
    impl_ = std::move(impl);
}

HttpClient::~HttpClient() = default;

namespace {

// One exchange on a strand of its own: a connection's socket and its deadline timer are touched
// from handlers of both, and a strand per request keeps them off two threads at once. The
// caller's cancellation reaches the exchange through state both sides own: the hand-off co_spawn
// makes of it onto the strand can run after the spawned exchange has ended and freed what it
// points at.
template <class T, class Start>
asio::awaitable<T> on_own_strand(Start start, KeptConnection* kept = nullptr) {
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    if (kept && !kept->strand) kept->strand.emplace(asio::make_strand(ex));
    auto strand = kept ? *kept->strand : asio::make_strand(ex);
    auto abort = std::make_shared<Abort>();
    auto slot = (co_await asio::this_coro::cancellation_state).slot();
    if (slot.is_connected())
        slot.assign([abort, strand](asio::cancellation_type) {
            asio::post(strand, [abort] {
                abort->requested = true;
                if (auto conn = abort->conn.lock()) {
                    boost::system::error_code ignored;
                    conn->socket.close(ignored);
                }
            });
        });
    auto result = co_await asio::co_spawn(strand, start(abort), asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    if (slot.is_connected()) slot.clear();
    co_return result;
}

}  // namespace

asio::awaitable<Result<ClientResponse>> HttpClient::request(ClientRequest request) const {
    auto kept = request.keep_alive;
    co_return co_await on_own_strand<Result<ClientResponse>>(
        [impl = impl_, request = std::move(request)](std::shared_ptr<Abort> abort) mutable {
            return impl->run(std::move(request), std::move(abort));
        },
        kept.get());
}

asio::awaitable<Result<StreamEnd>> HttpClient::stream(ClientRequest request, StreamHandlers handlers) const {
    request.keep_alive.reset();  // a stream's connection ends with it
    co_return co_await on_own_strand<Result<StreamEnd>>(
        [impl = impl_, request = std::move(request), handlers = std::move(handlers)](std::shared_ptr<Abort> abort) mutable {
            return impl->run_stream(std::move(request), std::move(handlers), std::move(abort));
        });
}

std::optional<std::string_view> StreamHead::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals_ascii(k, name)) return std::string_view(v);
    return std::nullopt;
}

asio::awaitable<Result<ClientResponse>> HttpClient::get(std::string url, ClientHeaders headers) const {
    ClientRequest r("GET", std::move(url));
    r.headers = std::move(headers);
    co_return co_await request(std::move(r));
}

asio::awaitable<Result<ClientResponse>> HttpClient::post(std::string url, std::string body, std::string content_type,
                                                       ClientHeaders headers) const {
    ClientRequest r("POST", std::move(url));
    r.body = std::move(body);
    r.headers = std::move(headers);
    r.headers.emplace_back("Content-Type", std::move(content_type));
    co_return co_await request(std::move(r));
}

}  // namespace vellomar::net
