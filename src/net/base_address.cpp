/*
 * Checks the base addresses of outside services and picks out the host they name. env_base hands a
 * non-empty setting to check_base, which trims the end, then judges the scheme and the host that
 * base_host cuts out; host_of offers the same cut to other callers. Nothing here resolves a name:
 * a host is judged by its text alone.
 */
#include "net/base_address.hpp"

#include "core/env.hpp"
#include "net/http.hpp"

#include <fmt/core.h>

namespace vellomar::net {

namespace {

// The host of an address after its scheme: up to the first "/", "?" or "#", without user
// information or port; an IPv6 literal without its brackets.
std::string_view base_host(std::string_view rest) {
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    // Must come before the port cut, since user information can hold a ":" too: "u:p@host:80"
    // becomes "host:80" here and "host" at the end.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        return close == std::string_view::npos ? std::string_view{} : authority.substr(1, close - 1);
    }
    return authority.substr(0, authority.find(':'));
}

}  // namespace

std::expected<std::string, std::string> check_base(std::string_view variable, std::string_view value) {
    std::string base(value);
    while (base.ends_with('/')) base.pop_back();
    if (base.starts_with("https://")) {
        if (base_host(std::string_view(base).substr(8)).empty())
            return std::unexpected(fmt::format("{}: the address names no host", variable));
        return base;
    }
    if (base.starts_with("http://")) {
        const auto host = base_host(std::string_view(base).substr(7));
        if (host == "localhost" || is_loopback_address(host)) return base;
        return std::unexpected(fmt::format("{}: an http:// address is accepted only for a loopback host", variable));
    }
    return std::unexpected(fmt::format("{}: the address must begin with https://", variable));
}

std::string_view host_of(std::string_view address) {
    // The result points into `address`, which must outlive it.
    for (std::string_view scheme : {"https://", "http://"})
        if (address.starts_with(scheme)) return base_host(address.substr(scheme.size()));
    return {};
}

std::expected<std::string, std::string> env_base(std::string_view variable, std::string_view default_address) {
    auto value = core::env::text(variable);
    // The default is returned as written, without the check or the slash trimming.
    if (!value || value->empty()) return std::string(default_address);
    return check_base(variable, *value);
}

}  // namespace vellomar::net
