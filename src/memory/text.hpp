// Text helpers of the memory component: the White_Space helpers of core/utf8 under the names the
// memory code uses, and the word-set similarity that key-fact extraction uses to spot a fact it
// already holds.
#pragma once

#include "core/utf8.hpp"

#include <string_view>
#include <vector>

namespace vellomar::memory {

using core::utf8::first_chars;
using core::utf8::is_white_space;
using core::utf8::trim;

// True when the text is empty or holds only Unicode white space.
inline bool is_blank(std::string_view text) noexcept { return core::utf8::trim(text).empty(); }

// Pieces between runs of Unicode white space; never an empty piece.
inline std::vector<std::string_view> split_whitespace(std::string_view text) { return core::utf8::split_white_space(text); }

// |A ∩ B| / |A ∪ B| over the distinct words of the two texts, compared exactly; 1.0 when both
// have no words.
double word_jaccard(std::string_view a, std::string_view b);

}  // namespace vellomar::memory
