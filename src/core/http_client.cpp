/*
 * Sends HTTP and HTTPS requests as coroutines and gives back either the whole response or an error
 * whose text names no path or query. Each request runs on its own strand through a loop that
 * parses the URL, picks a proxy or a direct route, opens a fresh connection, sends, reads, and
 * then either returns or rewrites the request for the next redirect. One deadline, fixed at the
 * start, covers all the hops. Inner steps report trouble by throwing, and the loop turns what they
 * throw into the returned error. Settings and the TLS context are shared by the requests of one
 * client.
 */
#include "core/http_client.hpp"

#include "core/runtime.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

namespace vellomar::core {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The most bytes a response's header may take, 65536. A longer one makes the read fail, and with
// it the request.
constexpr std::uint32_t HEADER_LIMIT = 64 * 1024;

// A transport failure with a text that is safe to log: it names the origin only, never the
// path or query, which may carry a token (chat bot APIs put theirs in the path).
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Compares without regard to case. The sizes are compared first, so std::equal cannot run past the
// end of the shorter text, and the casts keep bytes above 0x7F from reaching tolower as negative
// numbers, which is undefined.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The buffer fits the larger of the two forms: inet_pton writes 4 bytes for IPv4 and 16 for IPv6.
// The host must come without brackets, as Target holds it.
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

    // The request line a proxy needs for plain http, where it has to learn the server from the
    // request itself.
    std::string absolute_form() const { return origin + origin_form; }
};

// Gives nothing for a text that is not an absolute http or https URL with a host, so the callers
// need no further check of the scheme.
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

// The string is first sized for the longest result, padding included, then cut to what was
// written: 7 bytes in give 12 characters out.
std::string base64(std::string_view in) {
    std::string out(beast::detail::base64::encoded_size(in.size()), '\0');
    out.resize(beast::detail::base64::encode(out.data(), in.data(), in.size()));
    return out;
}

Proxy parse_proxy(const std::string& text) {
    std::string url = text.find("://") == std::string::npos ? "http://" + text : text;
    auto rv = urls::parse_uri(url);
    if (!rv.has_value() || rv->encoded_host().empty()) throw Failure("invalid proxy address");
    if (rv->scheme_id() != urls::scheme::http) throw Failure("unsupported proxy scheme (only http:// proxies)");
    Proxy p;
    p.host = rv->host_address();
    if (rv->has_port() && !rv->port().empty()) p.port = rv->port_number();
    if (p.port == 0) throw Failure("invalid proxy port");
    // user() and password() come percent-decoded, so a password written as "p%40ss" is encoded
    // into the header as "p@ss".
    if (rv->has_userinfo()) p.authorization = "Basic " + base64(std::string(rv->user()) + ":" + std::string(rv->password()));
    return p;
}

// Whether the text can stand as a method or a header name: not empty, visible ASCII only, and none
// of the separators HTTP gives a meaning of their own.
bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (c <= 0x20 || c >= 0x7F || std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) != std::string_view::npos)
            return false;
    return true;
}

// A line break inside a value would end the header early and make the rest of it read as another
// header.
bool safe_header_value(std::string_view v) {
    return std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Other 3xx answers, such as 304, go back to the caller as ordinary responses.
bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Resolves the name, giving up at the deadline. The lookup itself cannot be interrupted, so the
// first of the two to finish answers and the other is dropped. Runs on the request's strand.
asio::awaitable<tcp::resolver::results_type> resolve(const std::string& host, std::uint16_t port, Clock::time_point deadline) {
    auto ex = co_await asio::this_coro::executor;
    using Results = tcp::resolver::results_type;
    auto start = [&](auto handler) {
        using Handler = decltype(handler);
        // Shared by the two pending operations, so it lives until both have completed, even after
        // the answer is given. An engaged handler means that nobody has answered yet.
        struct Race {
            explicit Race(const asio::any_io_executor& e) : resolver(e), timer(e) {}
            tcp::resolver resolver;
            asio::steady_timer timer;
            std::optional<Handler> handler;
        };
        auto race = std::make_shared<Race>(ex);
        race->handler.emplace(std::move(handler));
        auto finish = [race](boost::system::error_code ec, Results results) {
            // The second to finish finds the handler gone and does nothing. No lock is needed, as
            // both completions run on the same strand.
            if (!race->handler) return;
            auto h = std::move(*race->handler);
            race->handler.reset();
            race->timer.cancel();
            race->resolver.cancel();
            auto home = asio::get_associated_executor(h, race->timer.get_executor());
            // Posted rather than called here, so the waiting coroutine resumes on its own executor
            // and not from inside this callback.
            asio::post(home, [h = std::move(h), ec, results = std::move(results)]() mutable {
                std::move(h)(ec, std::move(results));
            });
        };
        race->timer.expires_at(deadline);
        race->timer.async_wait([finish](boost::system::error_code ec) {
            // A cancelled timer completes with an error and must not be taken for a timeout.
            if (!ec) finish(beast::error::timeout, {});
        });
        race->resolver.async_resolve(host, std::to_string(port), [finish](boost::system::error_code ec, Results r) {
            finish(ec, std::move(r));
        });
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code, Results)>(
        std::move(start), asio::use_awaitable);
}

template <class Stream>
asio::awaitable<HttpResponse> send_and_read(Stream& stream, http::request<http::string_body>& req, std::size_t body_limit,
                                            Clock::time_point deadline) {
    // Set once for the write and the read together. The lowest layer is the TCP stream, with or
    // without TLS on top, which lets one template serve both.
    beast::get_lowest_layer(stream).expires_at(deadline);
    co_await http::async_write(stream, req, asio::use_awaitable);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.header_limit(HEADER_LIMIT);
    parser.body_limit(body_limit);
    // An answer to HEAD may state a Content-Length although no body follows; without this the read
    // would wait for those bytes.
    if (req.method() == http::verb::head) parser.skip(true);
    co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
    auto& res = parser.get();
    HttpResponse out;
    out.status = static_cast<int>(res.result_int());
    // A field sent several times, such as Set-Cookie, keeps one entry for each.
    for (const auto& field : res) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    out.body = std::move(res.body());
    co_return out;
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
        // Requests may arrive here from several threads, and one of them builds the context while
        // the others wait. If the building throws, the flag stays unset and the next request tries
        // again.
        std::call_once(tls_once, [this] {
            auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
            ctx->set_default_verify_paths();
            ctx->set_verify_mode(ssl::verify_peer);
            SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
            // Added beside the system's authorities, not in place of them.
            if (options.extra_ca_pem)
                ctx->add_certificate_authority(asio::buffer(*options.extra_ca_pem));
            tls = std::move(ctx);
        });
        return *tls;
    }

    // Asked again for each hop, since a redirect can change the scheme or the host and with them
    // the proxy. Nothing returned means a direct connection; a setting that cannot be parsed
    // throws.
    std::optional<Proxy> proxy_for(const Target& t) const {
        const auto& setting = t.https ? proxy.https_proxy : proxy.http_proxy;
        if (!setting || bypasses_proxy(t.host, proxy.no_proxy)) return std::nullopt;
        return parse_proxy(*setting);
    }

    http::request<http::string_body> build(const HttpRequest& req, const Target& t, const std::optional<Proxy>& via) const {
        http::request<http::string_body> r;
        if (!is_token(req.method)) throw Failure("invalid request method");
        auto verb = http::string_to_verb(req.method);
        // A method Beast does not know is sent as it was written. The comparison heeds case, so
        // "get" counts as unknown.
        if (verb != http::verb::unknown) r.method(verb);
        else r.method_string(req.method);
        // Plain http through a proxy names the whole address; https goes through a tunnel.
        r.target(via && !t.https ? t.absolute_form() : t.origin_form);
        r.version(11);
        r.set(http::field::host, t.authority);
        r.set(http::field::user_agent, options.user_agent);
        for (const auto& [name, value] : req.headers) {
            if (!is_token(name) || !safe_header_value(value)) throw Failure("invalid header " + name);
            // These three replace what is already there, since a request must not carry them
            // twice. Others are inserted, so a name the caller repeats is sent each time.
            if (iequals(name, "host") || iequals(name, "user-agent") || iequals(name, "content-length")) r.set(name, value);
            else r.insert(name, value);
        }
        // For https the proxy's credentials go into the CONNECT request instead, so the server
        // behind the tunnel does not receive them.
        if (via && !t.https && via->authorization) r.set(http::field::proxy_authorization, *via->authorization);
        // An empty POST still states Content-Length: 0. prepare_payload derives the length from
        // the body, replacing one the caller gave.
        if (!req.body.empty() || verb == http::verb::post || verb == http::verb::put || verb == http::verb::patch) {
            r.body() = req.body;
            r.prepare_payload();
        }
        return r;
    }

    asio::awaitable<void> connect(beast::tcp_stream& stream, const std::string& host, std::uint16_t port,
                                  std::chrono::milliseconds connect_timeout, Clock::time_point deadline) const {
        // The lookup and the TCP connect share this limit. With 30 s for the request and 10 s to
        // connect, a lookup of 4 s leaves 6 s for connecting.
        const auto connect_deadline = std::min(deadline, Clock::now() + connect_timeout);
        auto endpoints = co_await resolve(host, port, connect_deadline);
        stream.expires_at(connect_deadline);
        co_await stream.async_connect(endpoints, asio::use_awaitable);
    }

    asio::awaitable<void> tunnel(beast::tcp_stream& stream, const Target& t, const Proxy& via, Clock::time_point deadline) const {
        // CONNECT names the port even when it is the default, as in "example.com:443", so Target's
        // authority does not serve here. A colon in the host marks an IPv6 address.
        const std::string authority = (t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host) + ":" +
                                      std::to_string(t.port);
        http::request<http::empty_body> req{http::verb::connect, authority, 11};
        req.set(http::field::host, authority);
        req.set(http::field::user_agent, options.user_agent);
        if (via.authorization) req.set(http::field::proxy_authorization, *via.authorization);
        stream.expires_at(deadline);
        co_await http::async_write(stream, req, asio::use_awaitable);
        beast::flat_buffer buffer;
        http::response_parser<http::empty_body> parser;
        parser.skip(true);  // a CONNECT answer has no body; the tunnel starts after the header
        co_await http::async_read_header(stream, buffer, parser, asio::use_awaitable);
        const auto status = parser.get().result_int();
        // Integer division accepts 200 to 299; a 407 gives 4 and fails.
        if (status / 100 != 2) throw Failure(fmt::format("proxy refused the tunnel with status {}", status));
    }

    asio::awaitable<HttpResponse> exchange(const HttpRequest& req, const Target& t, Clock::time_point deadline) const {
        auto ex = co_await asio::this_coro::executor;
        const auto via = proxy_for(t);
        auto r = build(req, t, via);
        beast::tcp_stream stream(ex);
        co_await connect(stream, via ? via->host : t.host, via ? via->port : t.port, req.connect_timeout, deadline);
        if (!t.https) co_return co_await send_and_read(stream, r, options.max_body_bytes, deadline);

        // The tunnel has to stand before the handshake, so that TLS runs with the server itself
        // and not with the proxy.
        if (via) co_await tunnel(stream, t, *via, deadline);
        beast::ssl_stream<beast::tcp_stream> tls_stream(std::move(stream), tls_context());
        SSL* ssl_handle = tls_stream.native_handle();
        // An address is matched against the addresses in the certificate, and no server name is
        // sent, since that TLS extension carries host names only. A name is both sent and matched.
        // Either must be set before the handshake, which does the checking.
        if (is_ip_literal(t.host)) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_handle), t.host.c_str());
        } else {
            SSL_set_tlsext_host_name(ssl_handle, t.host.c_str());
            SSL_set1_host(ssl_handle, t.host.c_str());
        }
        // Without a tunnel the stream still carries the shorter connect deadline, which would
        // otherwise cut off the handshake.
        beast::get_lowest_layer(tls_stream).expires_at(deadline);
        co_await tls_stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
        co_return co_await send_and_read(tls_stream, r, options.max_body_bytes, deadline);
    }

    // Takes the request by value because following a redirect rewrites it.
    asio::awaitable<Result<HttpResponse>> run(HttpRequest req) const {
        const auto deadline = Clock::now() + req.timeout;
        std::string origin = "(invalid address)";
        try {
            for (int followed = 0;; ++followed) {
                auto target = parse_target(req.url);
                if (!target) co_return fail(Error::io("HTTP request failed: invalid or unsupported URL"));
                origin = target->origin;
                auto res = co_await exchange(req, *target, deadline);
                res.url = req.url;
                auto location = res.header("location");
                // With max_redirects at 0 or below, the redirect response itself is returned, as
                // is one without a Location.
                if (req.max_redirects <= 0 || !is_redirect(res.status) || !location) co_return res;
                // With max_redirects at 2, the redirects met at followed 0 and 1 are taken and a
                // third one fails.
                if (followed >= req.max_redirects)
                    co_return fail(Error::io(fmt::format("HTTP request to {} failed: too many redirects", origin)));
                if (auto next = follow(req, *target, res.status, *location); !next)
                    co_return fail(Error::io(fmt::format("HTTP request to {} failed: invalid redirect location", origin)));
            }
        } catch (const Failure& e) {
            co_return fail(Error::io(fmt::format("HTTP request to {} failed: {}", origin, e.what())));
        } catch (const boost::system::system_error& e) {
            std::string why = e.code() == beast::error::timeout ? "timed out"
                              : e.code() == http::error::body_limit ? "response body too large"
                                                                    : e.code().message();
            co_return fail(Error::io(fmt::format("HTTP request to {} failed: {}", origin, why)));
        } catch (const std::exception& e) {
            co_return fail(Error::io(fmt::format("HTTP request to {} failed: {}", origin, e.what())));
        }
    }

    // Turns the request into the one the redirect asks for; false when the location is unusable.
    static bool follow(HttpRequest& req, const Target& from, int status, std::string_view location) {
        auto base = urls::parse_uri(req.url);
        auto ref = urls::parse_uri_reference(location);
        if (!base.has_value() || !ref.has_value()) return false;
        urls::url next(*base);
        if (!next.resolve(*ref).has_value()) return false;
        next.remove_fragment();
        auto to = parse_target(next.buffer());
        if (!to) return false;
        // The request is first changed here, after the last check that can fail, so a false return
        // leaves it as it was.
        req.url = std::string(next.buffer());
        // A 303 turns any method but HEAD into GET, while 301 and 302 do so for POST only. A PUT
        // met by 301, or a POST met by 307, is sent again with its method and body.
        const bool to_get = (status == 303 && req.method != "HEAD") || ((status == 301 || status == 302) && req.method == "POST");
        auto drop = [&](std::string_view name) {
            std::erase_if(req.headers, [&](const auto& h) { return iequals(h.first, name); });
        };
        if (to_get) {
            req.method = "GET";
            req.body.clear();
            drop("content-type");
            drop("content-length");
        }
        // Credentials meant for one origin are not handed to another.
        if (to->origin != from.origin) {
            // Another scheme or port counts as another origin too, so a step from https to http on
            // the same host loses these headers.
            drop("authorization");
            drop("cookie");
        }
        return true;
    }
};

HttpClient::HttpClient(HttpClientOptions options) {
    auto impl = std::make_shared<Impl>();
    // Read before the options are moved from. Proxy settings given by the caller replace the
    // environment's as a whole, and the environment is consulted only at construction.
    impl->proxy = options.proxy ? *options.proxy : HttpProxySettings::from_environment();
    impl->options = std::move(options);
    impl_ = std::move(impl);
}

HttpClient::~HttpClient() = default;

asio::awaitable<Result<HttpResponse>> HttpClient::request(HttpRequest request) const {
    // Beast's stream timeouts need the stream's operations serialised: one strand per request.
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto strand = asio::make_strand(ex);
    // This copy in the coroutine's frame keeps the settings and the TLS context alive until the
    // request ends, even if the client is destroyed meanwhile.
    auto impl = impl_;
    co_return co_await asio::co_spawn(strand, impl->run(std::move(request)), asio::use_awaitable);
}

// The arguments are taken by value because the body first runs when the result is awaited, by
// which time a caller's temporaries could be gone.
asio::awaitable<Result<HttpResponse>> HttpClient::get(std::string url, HttpHeaders headers) const {
    HttpRequest r("GET", std::move(url));
    r.headers = std::move(headers);
    co_return co_await request(std::move(r));
}

asio::awaitable<Result<HttpResponse>> HttpClient::post(std::string url, std::string body, std::string content_type,
                                                       HttpHeaders headers) const {
    HttpRequest r("POST", std::move(url));
    r.body = std::move(body);
    r.headers = std::move(headers);
    r.headers.emplace_back("Content-Type", std::move(content_type));
    co_return co_await request(std::move(r));
}

}  // namespace vellomar::core
