// The parts of the HTTP client that need no network code: proxy settings from the environment,
// NO_PROXY matching and header lookup.
#include "net/http_client.hpp"
#include "core/utf8.hpp"

#include <array>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>

namespace vellomar::net {

namespace utf8 = core::utf8;

namespace {

using utf8::iequals_ascii;
using utf8::trim;

// The upper-case name wins when both are set. A variable set to empty text counts as unset, so the
// lower-case one is still tried.
std::optional<std::string> env_value(const char* upper, const char* lower_name) {
    for (const char* name : {upper, lower_name}) {
        const char* v = std::getenv(name);
        if (v && *v) return std::string(v);
    }
    return std::nullopt;
}

// An IP address in network byte order: 4 bytes for IPv4, 16 for IPv6.
struct Ip {
    std::array<unsigned char, 16> bytes{};
    // Stays 0 until parse_ip succeeds. For IPv4 the bytes after the fourth are zero, so whole
    // arrays can be compared once the sizes agree.
    int size = 0;
};

// Numeric addresses only: inet_pton looks up no names, so a host name gives nullopt and is matched
// as text.
std::optional<Ip> parse_ip(const std::string& text) {
    Ip ip;
    if (::inet_pton(AF_INET, text.c_str(), ip.bytes.data()) == 1) {
        ip.size = 4;
        return ip;
    }
    if (::inet_pton(AF_INET6, text.c_str(), ip.bytes.data()) == 1) {
        ip.size = 16;
        return ip;
    }
    return std::nullopt;
}

bool prefix_matches(const Ip& a, const Ip& b, int bits) {
    // Addresses of different families never match, and a prefix length outside 0 to 32 (or 128)
    // matches nothing. Length 0 matches every address of the family.
    if (a.size != b.size || bits < 0 || bits > a.size * 8) return false;
    for (int i = 0; i < bits / 8; ++i)
        if (a.bytes[i] != b.bytes[i]) return false;
    if (int rest = bits % 8) {
        unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
        if ((a.bytes[bits / 8] & mask) != (b.bytes[bits / 8] & mask)) return false;
    }
    return true;
}

// Expects `host` from normalise_host, as the name comparison is case-sensitive.
bool is_loopback(const std::string& host, const std::optional<Ip>& ip) {
    if (host == "localhost" || host.ends_with(".localhost")) return true;
    if (!ip) return false;
    if (ip->size == 4) return ip->bytes[0] == 127;
    static const Ip v6_loopback = [] {
        Ip l;
        l.size = 16;
        l.bytes[15] = 1;
        return l;
    }();
    if (ip->bytes == v6_loopback.bytes) return true;
    // ::ffff:127.x.y.z
    static constexpr std::array<unsigned char, 12> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::equal(mapped.begin(), mapped.end(), ip->bytes.begin()) && ip->bytes[12] == 127;
}

// "host", "[v6]", "host:port" or "[v6]:port" without the port and brackets, lower case, and
// without a trailing dot.
std::string normalise_host(std::string_view entry) {
    if (entry.starts_with('[')) {
        auto close = entry.find(']');
        entry = entry.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
        // Exactly one colon means host:port. A bare IPv6 address such as ::1 has more and is kept
        // whole.
        entry = entry.substr(0, entry.find(':'));
    }
    // Done after the port is cut, so "Example.com.:443" ends as "example.com".
    if (entry.ends_with('.')) entry.remove_suffix(1);
    return utf8::ascii_lower(entry);
}

bool entry_matches(std::string_view raw, const std::string& host, const std::optional<Ip>& host_ip) {
    if (raw == "*") return true;
    // An entry with a slash is an address range and is never tried as a name; a malformed one
    // matches nothing.
    if (auto slash = raw.find('/'); slash != std::string_view::npos) {
        auto net = parse_ip(normalise_host(raw.substr(0, slash)));
        std::string bits_text(raw.substr(slash + 1));
        char* end = nullptr;
        long bits = std::strtol(bits_text.c_str(), &end, 10);
        if (!net || !host_ip || bits_text.empty() || *end) return false;
        return prefix_matches(*net, *host_ip, static_cast<int>(bits));
    }
    std::string name = normalise_host(raw);
    if (auto ip = parse_ip(name)) return host_ip && ip->size == host_ip->size && ip->bytes == host_ip->bytes;
    std::string_view domain = name;
    if (domain.starts_with("*.")) domain.remove_prefix(2);
    else if (domain.starts_with('.')) domain.remove_prefix(1);
    if (domain.empty()) return false;
    if (host == domain) return true;
    // The dot check keeps "badexample.com" from matching "example.com", while "api.example.com"
    // does. "*.example.com" and ".example.com" also cover the bare domain, through the equality
    // test above.
    return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

// The first of several equal names wins. The view points into this response's headers and must not
// outlive them.
std::optional<std::string_view> ClientResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals_ascii(k, name)) return std::string_view(v);
    return std::nullopt;
}

HttpProxySettings HttpProxySettings::from_environment() {
    HttpProxySettings s;
    s.http_proxy = env_value("HTTP_PROXY", "http_proxy");
    s.https_proxy = env_value("HTTPS_PROXY", "https_proxy");
    s.no_proxy = env_value("NO_PROXY", "no_proxy").value_or("");
    return s;
}

bool bypasses_proxy(std::string_view host_text, std::string_view no_proxy) {
    const std::string host = normalise_host(host_text);
    const auto host_ip = parse_ip(host);
    // Local services (the worker, model servers, test fakes) must never leave the machine
    // through a corporate proxy.
    if (is_loopback(host, host_ip)) return true;
    while (!no_proxy.empty()) {
        auto comma = no_proxy.find(',');
        auto entry = trim(no_proxy.substr(0, comma));
        // Without a comma the rest was the last entry, and emptying the list ends the loop.
        no_proxy = comma == std::string_view::npos ? std::string_view{} : no_proxy.substr(comma + 1);
        if (!entry.empty() && entry_matches(entry, host, host_ip)) return true;
    }
    return false;
}

}  // namespace vellomar::net
