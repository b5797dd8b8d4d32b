#include "core/agent_config/sticker_config.hpp"

namespace vellomar::core {
namespace {

// Comparisons are false for NaN, so a NaN passes through unchanged.
float clamp_fraction(float v) {
    if (v > 1.0F) return 1.0F;
    if (v < 0.0F) return 0.0F;
    return v;
}

}  // namespace

void StickerConfig::sanitize() {
    probability = clamp_fraction(probability);
    intensity_threshold = clamp_fraction(intensity_threshold);
}

}  // namespace vellomar::core
