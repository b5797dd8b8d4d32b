// Cosine similarity of two embedding vectors; the prediction engine measures surprise with it.
#pragma once

#include <span>

namespace vellomar::memory {

// 0 for vectors of different lengths, empty vectors and zero vectors. Not clamped: rounding may
// give a value just outside [-1, 1].
float cosine_similarity(std::span<const float> a, std::span<const float> b);

}  // namespace vellomar::memory
