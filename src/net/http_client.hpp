// The one HTTP client for outside services: HTTP/1.1 over Beast and OpenSSL, with timeouts,
// HTTPS_PROXY/HTTP_PROXY/NO_PROXY, the system trust store with hostname verification, a
// User-Agent, and redirects followed only when a request allows them. Plain structs only here:
// Beast stays inside the implementation.
#pragma once

#include "core/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellomar::net {

using core::Result;

using ClientHeaders = std::vector<std::pair<std::string, std::string>>;

// A connection kept open between requests that one caller makes one after another (a long
// poll), so the next one to the same origin skips the connect. Made by make_kept_connection();
// the requests that share one must never overlap.
struct KeptConnection;
std::shared_ptr<KeptConnection> make_kept_connection();

struct ClientRequest {
    // Declared constructors keep this from being an aggregate: g++ 12 destroys aggregate
    // temporaries twice inside a co_await expression, and `co_await c.request(ClientRequest(...))`
    // is the natural way to write a call.
    ClientRequest() = default;
    ClientRequest(std::string method_, std::string url_) : method(std::move(method_)), url(std::move(url_)) {}

    std::string method = "GET";
    std::string url;  // http:// or https://
    ClientHeaders headers;
    std::string body;
    std::chrono::milliseconds connect_timeout{10'000};
    // The whole exchange, from name lookup to the last byte of the body, redirects included.
    std::chrono::milliseconds timeout{30'000};
    // 0 returns a redirect response as it is; otherwise up to this many are followed and one
    // more is an error.
    int max_redirects = 0;
    // When set, every address the host name resolves to must pass it (the text form of the IP),
    // else the request fails without connecting; the connection then goes to an address that
    // passed, never through a proxy, so the address checked is the address reached.
    std::function<bool(std::string_view ip)> allow_address;
    // When set (and no proxy or address check applies), a connection the server lets stay open
    // after a complete response is kept here, and the next request with it to the same origin
    // goes out on it; a GET or HEAD whose kept connection turns out closed is sent once more on
    // a new one.
    std::shared_ptr<KeptConnection> keep_alive;
};

struct ClientResponse {
    int status = 0;
    ClientHeaders headers;
    std::string body;
    std::string url;  // the address that answered, after any redirects

    // The first header of that name, compared without regard to case.
    std::optional<std::string_view> header(std::string_view name) const;
    bool ok() const { return status >= 200 && status < 300; }
};

// One part of a multipart/form-data body: a text field, or a file when it has a file name.
struct FormPart {
    std::string name;
    std::string body;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
};

struct MultipartBody {
    std::string content_type;  // "multipart/form-data; boundary=..."
    std::string body;
};

// The parts in their order under a fresh random boundary that occurs in none of them. Quotes
// and line breaks in names and file names are percent-encoded, so no part can add headers.
MultipartBody write_multipart(const std::vector<FormPart>& parts);

// An outgoing proxy, "http://[user:password@]host:port".
struct HttpProxySettings {
    std::optional<std::string> http_proxy;
    std::optional<std::string> https_proxy;
    std::string no_proxy;

    // HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy and NO_PROXY/no_proxy; empty values count
    // as unset.
    static HttpProxySettings from_environment();
};

// True when the host must be reached directly: NO_PROXY lists it ("*", an exact name, a domain
// suffix with or without a leading "." or "*.", an IP address or CIDR block), or it is loopback
// (localhost, 127.0.0.0/8, ::1), which is never sent through a proxy.
bool bypasses_proxy(std::string_view host, std::string_view no_proxy);

struct HttpClientOptions {
    std::string user_agent = "vellomar";
    // Read from the environment when the client is built unless given.
    std::optional<HttpProxySettings> proxy;
    // Extra trusted certificates (PEM), on top of the system store; for local test servers.
    std::optional<std::string> extra_ca_pem;
    std::size_t max_body_bytes = 64 * 1024 * 1024;
};

// A streamed response: `on_head` sees the status and headers before any of the body (false ends
// the exchange there, without reading the body), then `on_chunk` gets the body piece by piece as
// it arrives (false stops reading). The body is never held whole, so no body cap applies;
// redirects the request allows are followed without either being called for them.
struct StreamHead {
    int status = 0;
    ClientHeaders headers;
    std::string url;  // the address that answered, after any redirects

    std::optional<std::string_view> header(std::string_view name) const;
    bool ok() const { return status >= 200 && status < 300; }
};

struct StreamHandlers {
    std::function<bool(const StreamHead&)> on_head;
    std::function<bool(std::string_view chunk)> on_chunk;
};

// How a streamed exchange ended. A transport failure before the head, or one while the body
// arrives, is the call's error; `body_complete` tells a body read to its end from one a handler
// stopped.
struct StreamEnd {
    StreamHead head;
    bool body_complete = false;
};

class HttpClient {
public:
    explicit HttpClient(HttpClientOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = default;
    HttpClient& operator=(const HttpClient&) = default;

    // Any HTTP error status is a response, not a failure; failures are transport errors
    // (lookup, connect, TLS, timeout, malformed reply, too many redirects).
    boost::asio::awaitable<Result<ClientResponse>> request(ClientRequest request) const;

    // The request with its response streamed to the handlers (see StreamHandlers). A failure says
    // whether the head had arrived through whether on_head was called.
    boost::asio::awaitable<Result<StreamEnd>> stream(ClientRequest request, StreamHandlers handlers) const;

    boost::asio::awaitable<Result<ClientResponse>> get(std::string url, ClientHeaders headers = {}) const;
    boost::asio::awaitable<Result<ClientResponse>> post(std::string url, std::string body, std::string content_type,
                                                      ClientHeaders headers = {}) const;

private:
    struct Impl;
    std::shared_ptr<const Impl> impl_;
};

}  // namespace vellomar::net
