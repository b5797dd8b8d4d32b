/*
 * Implements the lookups, codecs and small classifiers that work on requests and responses.
 * Queries stay encoded until they are asked for: query_param takes the first result of
 * query_values, which splits the raw text and runs percent_decode on each piece. Route parameters
 * are matched by exact name, header names without regard to ASCII case. Malformed input comes back
 * as nullopt, not as an exception.
 */
#include "net/http.hpp"

#include "core/utf8.hpp"

#include <boost/beast/http/status.hpp>

#include <arpa/inet.h>

namespace vellomar::net {

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
    // The view points into `headers`, so it lasts only while that entry is unchanged.
    for (const auto& [k, v] : headers)
        if (core::utf8::iequals_ascii(k, name)) return std::string_view(v);
    return std::nullopt;
}

std::optional<std::string_view> HttpRequest::param(std::string_view name) const {
    for (const auto& [k, v] : params)
        if (k == name) return std::string_view(v);
    return std::nullopt;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percent_encode(std::string_view text, bool space_as_plus) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Unsigned, so that c >> 4 stays within 0 to 15 for bytes above 0x7F: 0xE9 gives "%E9".
    for (const unsigned char c : text) {
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                                c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else if (c == ' ' && space_as_plus) {
            out += '+';
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        }
    }
    return out;
}

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // Both digits must be present: "%4" fails here because 0 + 2 reaches its size of 2,
            // while "%41" goes on to 4 * 16 + 1 = 65, "A".
            if (i + 2 >= text.size()) return std::nullopt;
            int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plus_is_space) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::optional<std::vector<std::string>> HttpRequest::query_values(std::string_view name) const {
    std::vector<std::string> out;
    std::string_view rest = query;
    while (!rest.empty()) {
        auto amp = rest.find('&');
        auto pair = rest.substr(0, amp);
        // Splitting happens before decoding, so an encoded "%26" or "%3D" stays part of its key or
        // value.
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        auto eq = pair.find('=');
        auto key = percent_decode(pair.substr(0, eq), true);
        // A malformed key is skipped; only a malformed value under the requested name fails the
        // whole call.
        if (!key || *key != name) continue;
        // A name without "=" counts as present with an empty value.
        auto value = eq == std::string_view::npos ? std::optional<std::string>("") : percent_decode(pair.substr(eq + 1), true);
        if (!value) return std::nullopt;
        out.push_back(std::move(*value));
    }
    return out;
}

std::optional<std::string> HttpRequest::query_param(std::string_view name) const {
    auto values = query_values(name);
    // Since every value is decoded first, a malformed later one also hides a good first:
    // "a=1&a=%zz" gives nullopt for "a".
    if (!values || values->empty()) return std::nullopt;
    return std::move(values->front());
}

HttpResponse HttpResponse::text(int status, std::string body) {
    return HttpResponse(status, {{"content-type", "text/plain; charset=utf-8"}}, std::move(body));
}
HttpResponse HttpResponse::json(int status, std::string body) {
    return HttpResponse(status, {{"content-type", "application/json"}}, std::move(body));
}
HttpResponse HttpResponse::html(int status, std::string body) {
    return HttpResponse(status, {{"content-type", "text/html; charset=utf-8"}}, std::move(body));
}
HttpResponse HttpResponse::empty(int status) { return HttpResponse(status, {}, {}); }

bool is_loopback_address(std::string_view ip) {
    // inet_pton needs a null-terminated string, which a view does not promise.
    std::string s(ip);
    unsigned char buf[16];
    if (::inet_pton(AF_INET, s.c_str(), buf) == 1) return buf[0] == 127;
    if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) {
        for (int i = 0; i < 15; ++i)
            if (buf[i] != 0) return false;
        return buf[15] == 1;
    }
    return false;
}

std::string_view reason_phrase(int status) {
    namespace http = boost::beast::http;
    // Checked before the cast, which would turn a negative into a large unsigned number.
    if (status < 0) return {};
    const auto known = http::int_to_status(static_cast<unsigned>(status));
    if (known == http::status::unknown) return {};
    const auto reason = http::obsolete_reason(known);
    return {reason.data(), reason.size()};
}

bool is_json_content_type(std::string_view content_type) {
    // Trimming follows the cut at ";", so "Application/JSON ; charset=utf-8" becomes
    // "application/json".
    const std::string mime = core::utf8::ascii_lower(core::utf8::trim(content_type.substr(0, content_type.find(';'))));
    return mime == "application/json" || (mime.starts_with("application/") && mime.ends_with("+json"));
}

}  // namespace vellomar::net
