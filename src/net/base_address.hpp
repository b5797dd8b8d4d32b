// The rule every outside service's base address follows, so a test can point it at a fake on
// 127.0.0.1 and nobody can send a credential over plain HTTP across a network: an https://
// address with a host, or an http:// address of a loopback host.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vellomar::net {

// The address without its trailing slashes when it passes the rule; else an error text that
// begins with `variable` (the setting or variable it came from).
std::expected<std::string, std::string> check_base(std::string_view variable, std::string_view value);

// The host an address names after its scheme (no user information, port or brackets); empty
// when it has no http:// or https:// scheme.
std::string_view host_of(std::string_view address);

// The variable's value when it is set and not empty, checked by the rule; else `default_address`.
std::expected<std::string, std::string> env_base(std::string_view variable, std::string_view default_address);

}  // namespace vellomar::net
