/*
 * Reads token counts from a JSON object and adds up the input side without wrapping round.
 */
#include "core/token_usage.hpp"

#include <nlohmann/json.hpp>

#include <limits>

namespace vellomar::core {

namespace {

// Compares against the maximum minus b, because a + b could already have wrapped before a test of
// the sum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::optional<TokenUsage> TokenUsage::from_json(const nlohmann::json& usage) {
    auto count = [&](const char* key) -> std::optional<std::uint64_t> {
        if (!usage.is_object()) return std::nullopt;
        auto it = usage.find(key);
        if (it == usage.end() || !it->is_number_integer()) return std::nullopt;
        // The JSON library holds an integer as unsigned or signed. Unsigned ones are taken
        // directly, since values above the signed maximum would not survive the signed read below;
        // signed ones count only when not negative.
        if (it->is_number_unsigned()) return it->get<std::uint64_t>();
        const auto v = it->get<std::int64_t>();
        return v >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(v)) : std::nullopt;
    };
    auto input = count("input_tokens");
    if (!input) return std::nullopt;
    TokenUsage u;
    u.input_tokens = *input;
    u.cache_read_input_tokens = count("cache_read_input_tokens").value_or(0);
    u.cache_creation_input_tokens = count("cache_creation_input_tokens").value_or(0);
    u.output_tokens = count("output_tokens").value_or(0);
    return u;
}

std::uint64_t TokenUsage::total_input() const {
    return saturating_add(saturating_add(input_tokens, cache_read_input_tokens), cache_creation_input_tokens);
}

}  // namespace vellomar::core
