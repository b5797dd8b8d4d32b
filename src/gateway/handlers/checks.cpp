#include "gateway/handlers/checks.hpp"

#include <arpa/inet.h>

#include <algorithm>

namespace vellomar::gateway::handlers {

bool is_private_ipv4(const std::array<std::uint8_t, 4>& a) noexcept {
    if (a[0] == 10 || a[0] == 127) return true;
    if (a[0] == 172 && a[1] >= 16 && a[1] <= 31) return true;
    if (a[0] == 192 && a[1] == 168) return true;
    if (a[0] == 169 && a[1] == 254) return true;
    if (a[0] == 100 && a[1] >= 64 && a[1] <= 127) return true;
    const bool all_zero = a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0;
    const bool all_ones = a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255;
    return all_zero || all_ones;
}

bool is_private_ipv6(const std::array<std::uint8_t, 16>& a) noexcept {
    const bool first_ten_zero = std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; });
    if (first_ten_zero && std::all_of(a.begin() + 10, a.begin() + 15, [](std::uint8_t b) { return b == 0; }) &&
        (a[15] == 0 || a[15] == 1))
        return true;  // :: and ::1
    if (first_ten_zero && a[10] == 0xff && a[11] == 0xff) return is_private_ipv4({a[12], a[13], a[14], a[15]});
    if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return true;  // fe80::/10
    return (a[0] & 0xfe) == 0xfc;                            // fc00::/7
}

bool is_private_ip(std::string_view address) noexcept {
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']') address = address.substr(1, address.size() - 2);
    if (address.empty() || address.size() > 64) return false;
    std::array<char, 65> text{};
    std::copy(address.begin(), address.end(), text.begin());
    std::array<std::uint8_t, 4> v4{};
    if (::inet_pton(AF_INET, text.data(), v4.data()) == 1) return is_private_ipv4(v4);
    std::array<std::uint8_t, 16> v6{};
    if (::inet_pton(AF_INET6, text.data(), v6.data()) == 1) return is_private_ipv6(v6);
    return false;
}

}  // namespace vellomar::gateway::handlers
