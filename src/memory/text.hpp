// UTF-8 helpers of the memory component: Unicode white space, trimming, word splitting and the
// word-set similarity that key-fact extraction uses to spot a fact it already holds.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::memory {

// The Unicode White_Space property.
bool is_white_space(char32_t c) noexcept;

// Removes leading and trailing Unicode white space.
std::string_view trim(std::string_view text) noexcept;

// True when the text is empty or holds only Unicode white space.
bool is_blank(std::string_view text) noexcept;

// Pieces between runs of Unicode white space; never an empty piece.
std::vector<std::string_view> split_whitespace(std::string_view text);

// The first `count` characters (code points), never splitting one.
std::string_view first_chars(std::string_view text, std::size_t count) noexcept;

// |A ∩ B| / |A ∪ B| over the distinct words of the two texts, compared exactly; 1.0 when both
// have no words.
double word_jaccard(std::string_view a, std::string_view b);

}  // namespace vellomar::memory
