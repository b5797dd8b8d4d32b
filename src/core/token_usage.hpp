// What a model run says it used, as the stream of `claude` and the Messages API report it: read
// by the stream reader and the API route, booked by the cost ledger.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>

namespace vellomar::core {

struct TokenUsage {
    std::uint64_t input_tokens = 0;
    std::uint64_t cache_read_input_tokens = 0;
    std::uint64_t cache_creation_input_tokens = 0;
    std::uint64_t output_tokens = 0;

    // None unless "input_tokens" is a non-negative integer; the other counts default to 0.
    static std::optional<TokenUsage> from_json(const nlohmann::json& usage);
    // Input + cache read + cache creation, saturating.
    std::uint64_t total_input() const;

    friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

}  // namespace vellomar::core
