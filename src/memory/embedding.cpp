/*
 * Computes the dot product and both squared lengths in one pass, then divides.
 */
#include "memory/embedding.hpp"

#include <cmath>

namespace vellomar::memory {

float cosine_similarity(std::span<const float> a, std::span<const float> b) {
    if (a.size() != b.size() || a.empty()) return 0.0f;
    float dot = 0.0f, na = 0.0f, nb = 0.0f;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        na += a[i] * a[i];
        nb += b[i] * b[i];
    }
    // A zero length would make the division 0/0, which yields NaN instead of a number.
    if (na == 0.0f || nb == 0.0f) return 0.0f;
    return dot / (std::sqrt(na) * std::sqrt(nb));
}

}  // namespace vellomar::memory
