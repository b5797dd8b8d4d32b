// The [sticker] section of agent.toml: whether, how often and how expressively the agent adds
// stickers to its replies. Read as written; sanitize() clamps the fractions after loading.
#pragma once

#include <cstdint>
#include <string_view>

namespace vellomar::core {

enum class Expressiveness : std::uint8_t { Minimal, Moderate, Expressive };

constexpr std::string_view as_str(Expressiveness e) noexcept {
    switch (e) {
        case Expressiveness::Minimal: return "minimal";
        case Expressiveness::Moderate: return "moderate";
        case Expressiveness::Expressive: return "expressive";
    }
    return "moderate";
}

struct StickerConfig {
    bool enabled = false;
    float probability = 0.3F;
    float intensity_threshold = 0.7F;
    std::uint32_t cooldown_messages = 5;
    Expressiveness expressiveness = Expressiveness::Moderate;

    // Clamps probability and intensity_threshold into 0.0..1.0 in place; a NaN stays NaN.
    void sanitize();

    friend bool operator==(const StickerConfig&, const StickerConfig&) = default;
};

}  // namespace vellomar::core
