#include "inference/util.hpp"

#include "core/env.hpp"
#include "core/utf8.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace vellomar::inference {

namespace {

std::optional<std::string> home_dir() {
    if (auto home = core::env::text("HOME"); home && core::is_valid_utf8(*home)) return home;
    if (auto profile = core::env::text("USERPROFILE"); profile && core::is_valid_utf8(*profile)) return profile;
    return std::nullopt;
}

bool is_cjk(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x3040 && c <= 0x309F) ||
           (c >= 0x30A0 && c <= 0x30FF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0x3000 && c <= 0x303F);
}

}  // namespace

std::filesystem::path expand_tilde(std::string_view path) {
    if (path != "~" && !path.starts_with("~/")) return std::filesystem::path(path);
    auto home = home_dir();
    if (!home) return std::filesystem::path(path);
    if (path == "~") return std::filesystem::path(*home);
    return std::filesystem::path(*home) / std::filesystem::path(path.substr(2));
}

std::uint64_t estimate_tokens(std::string_view text) {
    std::uint64_t all = 0;
    std::uint64_t cjk = 0;
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = core::utf8::next(text, i);
        ++all;
        if (is_cjk(c)) ++cjk;
    }
    const double cjk_part = std::ceil(static_cast<double>(cjk) / 1.5);
    const auto cjk_tokens = cjk_part >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                                : static_cast<std::uint64_t>(cjk_part);
    const std::uint64_t total = cjk_tokens + (all - cjk) / 4;
    return total == 0 ? 1 : total;
}

}  // namespace vellomar::inference

namespace vellomar::inference {

std::string url_for_log(std::string_view url) {
    const auto scheme = url.find("://");
    const std::size_t host_start = scheme == std::string_view::npos ? 0 : scheme + 3;
    const auto authority_end = url.find_first_of("/?#", host_start);
    const auto authority = url.substr(host_start, authority_end == std::string_view::npos ? url.npos : authority_end - host_start);
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, host_start));
    out.append(url.substr(host_start + at + 1));
    return out;
}

}  // namespace vellomar::inference
