// What a served request and its answer look like to a handler: plain structs, so that handlers
// (gateway endpoints, the MCP HTTP transport, webhooks) never see the wire library.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellomar::net {

namespace asio = boost::asio;

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first header of that name, compared without regard to ASCII case.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

struct HttpRequest {
    std::string method;  // as sent, upper case for every standard method
    std::string target;  // the raw request target
    std::string path;    // the target up to '?', still percent-encoded
    std::string query;   // after '?', still encoded; empty when there is none
    Headers headers;
    std::string body;
    // Values of the route pattern's {name} and {*name} segments, percent-decoded.
    std::vector<std::pair<std::string, std::string>> params;

    std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
    std::optional<std::string_view> param(std::string_view name) const;
    // The first query parameter of that name, decoded as a form value ('+' is a space); a
    // malformed escape makes it absent.
    std::optional<std::string> query_param(std::string_view name) const;
    // Every value of the parameter in order; nullopt when one of them has a malformed escape.
    std::optional<std::vector<std::string>> query_values(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    Headers headers;
    std::string body;

    HttpResponse() = default;
    HttpResponse(int status_, Headers headers_, std::string body_)
        : status(status_), headers(std::move(headers_)), body(std::move(body_)) {}

    static HttpResponse text(int status, std::string body);  // text/plain; charset=utf-8
    static HttpResponse json(int status, std::string body);  // application/json
    static HttpResponse html(int status, std::string body);  // text/html; charset=utf-8
    static HttpResponse empty(int status);

    std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

// Where a request came from. The address is the TCP peer's; no forwarding header is trusted.
struct RequestContext {
    std::string peer_ip;  // "127.0.0.1", "::1"
    std::uint16_t peer_port = 0;
    bool loopback = false;  // IPv4 127.0.0.0/8 or IPv6 ::1
};

// True for IPv4 127.0.0.0/8 and IPv6 ::1 (a v4-mapped address is not loopback).
bool is_loopback_address(std::string_view ip);

using Handler = std::function<asio::awaitable<HttpResponse>(const HttpRequest&, RequestContext&)>;

// The standard reason phrase of a status ("Bad Request" for 400); empty for a code without one.
std::string_view reason_phrase(int status);

// "application/json" or "application/<anything>+json", in any case, parameters aside.
bool is_json_content_type(std::string_view content_type);

// Percent-decoding of one path segment or query component; nullopt for a malformed escape.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space = false);
// The reverse for a query component: every byte but ASCII letters, digits and "-._~" as %XX
// (upper-case hex); a space as "+" when asked, as in a form body.
std::string percent_encode(std::string_view text, bool space_as_plus = false);

}  // namespace vellomar::net
