// How far a new SOUL.md has moved from an earlier one: one score from 0 (nothing in common) to
// 1 (the same), from four component similarities (headings, character pairs, words, history),
// sorted into three levels. The SOUL guard reports it on a drift; the soul evolution updater
// warns on WARNING and rejects a proposal on CRITICAL.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace vellomar::security {

enum class AsiLevel { Stable, Warning, Critical };

// "STABLE", "WARNING", "CRITICAL"
std::string_view as_str(AsiLevel level);

struct AsiConfig {
    double structural_weight = 0.15;
    double content_weight = 0.4;
    double semantic_weight = 0.3;
    double velocity_weight = 0.15;
    // Carried for callers that show it; the STABLE bound is the fixed 0.9.
    double stable_threshold = 0.7;
    double critical_threshold = 0.5;
};

// The weights and thresholds the SOUL guard passes.
inline constexpr AsiConfig SOUL_GUARD_ASI_CONFIG{};

struct AsiResult {
    std::string summary;
    double score = 1.0;
    double structural = 1.0;
    double content = 1.0;
    double semantic = 1.0;
    double velocity = 1.0;
    AsiLevel level = AsiLevel::Stable;
};

// The two texts play symmetric roles. Weights are applied as given.
AsiResult compute_asi(std::string_view baseline, std::string_view candidate, std::span<const double> history,
                      const AsiConfig& config);

struct BigramHash {
    std::size_t operator()(const std::pair<char32_t, char32_t>& p) const noexcept {
        return std::hash<std::uint64_t>{}((std::uint64_t{p.first} << 32) | p.second);
    }
};
using BigramCounts = std::unordered_map<std::pair<char32_t, char32_t>, std::uint32_t, BigramHash>;

// Each pair of adjacent characters with its number of occurrences; empty below two characters.
BigramCounts char_bigrams(std::u32string_view chars);

}  // namespace vellomar::security
