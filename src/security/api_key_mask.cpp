#include "security/api_key_mask.hpp"

#include <fmt/core.h>

namespace vellomar::security {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

// The length of a key match starting at `at` (which holds "vlm_"), or 0. [a-z]+ cannot take the
// underscore, so its greedy run is the only one the pattern could use.
std::size_t key_match(std::string_view text, std::size_t at) {
    std::size_t i = at + 4;
    std::size_t word = i;
    while (i < text.size() && is_lower(text[i])) ++i;
    if (i == word || i >= text.size() || text[i] != '_') return 0;
    ++i;
    if (text.size() - i < 32) return 0;
    for (std::size_t k = 0; k < 32; ++k)
        if (!is_hex(text[i + k])) return 0;
    return i + 32 - at;
}

}  // namespace

std::string mask_api_keys(std::string_view text) {
    std::string out;
    std::size_t done = 0;
    for (std::size_t at = text.find("vlm_"); at != std::string_view::npos; at = text.find("vlm_", at + 1)) {
        std::size_t len = key_match(text, at);
        if (len == 0) continue;
        auto hex = text.substr(at + len - 32, 32);
        out.append(text.substr(done, at - done));
        out += fmt::format("vlm_***_{}...{}", hex.substr(0, 4), hex.substr(28));
        done = at + len;
        at = done - 1;
    }
    if (done == 0) return std::string(text);
    out.append(text.substr(done));
    return out;
}

}  // namespace vellomar::security
