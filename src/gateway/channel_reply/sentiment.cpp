#include "gateway/channel_reply/sentiment.hpp"

#include "core/unicode.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace vellomar::gateway::channel_reply {

namespace {

constexpr std::array<std::string_view, 17> POSITIVE_WORDS = {
    "thanks", "thank you", "great", "good", "perfect", "awesome", "nice", "👍", "🎉",
    "✅",     "謝謝",      "感謝",  "完美", "好的",    "讚",      "太好了", "很好"};
constexpr std::array<std::string_view, 12> NEGATIVE_WORDS = {"no",   "wrong", "incorrect", "fix",  "error", "bug",
                                                             "不對", "錯了",  "重來",      "不行", "修正",  "有問題"};

template <std::size_t N>
bool contains_any_word(const std::string& text, const std::array<std::string_view, N>& words) {
    return std::ranges::any_of(words, [&](std::string_view w) { return text.find(w) != std::string::npos; });
}

}  // namespace

std::optional<Sentiment> detect_user_sentiment(std::string_view message) {
    const auto lower = core::unicode::to_lower(message);
    if (contains_any_word(lower, POSITIVE_WORDS)) return Sentiment::Positive;
    if (contains_any_word(lower, NEGATIVE_WORDS)) return Sentiment::Negative;
    return std::nullopt;
}

}  // namespace vellomar::gateway::channel_reply
