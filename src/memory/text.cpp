/*
 * Scores how alike two texts are from their sets of distinct words.
 */
#include "memory/text.hpp"

#include <unordered_set>

namespace vellomar::memory {

double word_jaccard(std::string_view a, std::string_view b) {
    const auto wa = split_whitespace(a);
    const auto wb = split_whitespace(b);
    const std::unordered_set<std::string_view> sa(wa.begin(), wa.end());
    const std::unordered_set<std::string_view> sb(wb.begin(), wb.end());
    if (sa.empty() && sb.empty()) return 1.0;
    std::size_t common = 0;
    for (auto w : sa) common += sb.count(w);
    // Shared words sit in both sets, so one copy is subtracted: "a b" against "b c" gives 3, a
    // score of 1/3.
    const std::size_t all = sa.size() + sb.size() - common;
    return static_cast<double>(common) / static_cast<double>(all);
}

}  // namespace vellomar::memory
