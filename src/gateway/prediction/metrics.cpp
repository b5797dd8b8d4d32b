#include "gateway/prediction/metrics.hpp"

#include "gateway/prediction/bigram_vocabulary.hpp"

#include "core/unicode.hpp"
#include "core/utf8.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

namespace vellomar::gateway::prediction {

namespace {

constexpr std::array<std::string_view, 4> NEGATION = {"不是", "不要", "not what i", "no, "};
constexpr std::array<std::string_view, 7> CLARIFICATION = {"我的意思", "我是說",  "我想要",      "我想說的是",
                                                           "我的意思是", "i mean", "what i meant"};
constexpr std::array<std::string_view, 8> EXPLICIT_CORRECTION = {"錯了", "不對",      "重來",      "修改",
                                                                 "that's wrong", "incorrect", "please fix", "try again"};
constexpr std::array<std::string_view, 8> INDIRECT = {"不一定是",     "有沒有其他", "還有別的嗎", "還有其他方法",
                                                      "但我覺得",     "不過我認為", "可能不太",   "或許不是"};
constexpr std::array<std::string_view, 8> QUESTION_MARKERS = {"?", "？", "嗎", "呢", "怎麼", "如何", "為什麼", "為何"};

constexpr std::array<std::string_view, 67> STOP_WORDS = {
    "the", "a",    "an",   "is",    "are",  "was",     "were",   "be",     "been",  "being", "have", "has",
    "had", "do",   "does", "did",   "will", "would",   "could",  "should", "may",   "might", "can",  "shall",
    "to",  "of",   "in",   "for",   "on",   "with",    "at",     "by",     "from",  "as",    "into", "through",
    "during", "it", "its", "this",  "that", "these",   "those",  "i",      "you",   "he",    "she",  "we",
    "they", "me",  "him",  "her",   "us",   "them",    "my",     "your",   "his",   "and",   "or",   "but",
    "not", "if",   "then", "else",  "so",   "just",    "also"};

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& phrases) {
    return std::ranges::any_of(phrases, [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

double severity_score(FeedbackSeverity s, const CulturalContext& c) {
    switch (s) {
        case FeedbackSeverity::ExplicitCorrection: return 1.0;
        case FeedbackSeverity::AwareWithoutFix: return 0.6;
        case FeedbackSeverity::Rephrasing: return 0.3;
        case FeedbackSeverity::Clarification: return 0.1;
        case FeedbackSeverity::IndirectDisagreement: return c.indirect_disagreement_weight * 0.3;
    }
    return 0.0;
}

std::optional<FeedbackSeverity> classify(std::string_view text, const std::string* previous, const CulturalContext& c) {
    const auto lower = core::unicode::to_lower(text);
    const bool negation = contains_any(lower, NEGATION);
    const bool clarification = contains_any(lower, CLARIFICATION);
    if (negation && clarification) return FeedbackSeverity::Clarification;
    if (contains_any(lower, EXPLICIT_CORRECTION)) return FeedbackSeverity::ExplicitCorrection;
    if (negation) return FeedbackSeverity::AwareWithoutFix;
    if (previous && char_bigram_jaccard(*previous, text) > 0.6) return FeedbackSeverity::Rephrasing;
    if (c.high_context && contains_any(lower, INDIRECT)) return FeedbackSeverity::IndirectDisagreement;
    return std::nullopt;
}

std::string chars_text(char32_t a, char32_t b) {
    std::string out;
    core::utf8::append(out, a);
    core::utf8::append(out, b);
    return out;
}

bool ascii_letters_only(std::string_view w) {
    return std::ranges::all_of(w, [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); });
}

}  // namespace

std::string_view to_string(FeedbackSeverity s) {
    switch (s) {
        case FeedbackSeverity::ExplicitCorrection: return "ExplicitCorrection";
        case FeedbackSeverity::AwareWithoutFix: return "AwareWithoutFix";
        case FeedbackSeverity::Rephrasing: return "Rephrasing";
        case FeedbackSeverity::Clarification: return "Clarification";
        case FeedbackSeverity::IndirectDisagreement: return "IndirectDisagreement";
    }
    return "";
}

bool is_cjk(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0x20000 && c <= 0x2A6DF);
}

std::vector<std::string> char_bigrams(std::string_view text) {
    const auto cps = core::utf8::code_points(text);
    std::vector<std::string> out;
    if (cps.size() < 2) return out;
    out.reserve(cps.size() - 1);
    for (std::size_t i = 0; i + 1 < cps.size(); ++i) out.push_back(chars_text(cps[i], cps[i + 1]));
    return out;
}

double char_bigram_jaccard(std::string_view a, std::string_view b) {
    // Every user message is compared with the one before it on every turn: two sorted lists of
    // codes, merged, rather than a map of texts.
    auto x = BigramVocabulary::codes_of(a);
    auto y = BigramVocabulary::codes_of(b);
    std::ranges::sort(x);
    std::ranges::sort(y);
    double lo = 0, hi = 0;
    std::size_t i = 0, j = 0;
    while (i < x.size() || j < y.size()) {
        const auto code = j == y.size() || (i < x.size() && x[i] < y[j]) ? x[i] : y[j];
        std::size_t in_x = 0, in_y = 0;
        for (; i < x.size() && x[i] == code; ++i) ++in_x;
        for (; j < y.size() && y[j] == code; ++j) ++in_y;
        lo += static_cast<double>(std::min(in_x, in_y));
        hi += static_cast<double>(std::max(in_x, in_y));
    }
    return hi == 0 ? 0.0 : lo / hi;
}

std::vector<std::string> extract_keywords(std::string_view text, std::size_t n) {
    std::unordered_map<std::string, std::uint32_t> counts;
    const auto cps = core::utf8::code_points(text);
    for (std::size_t i = 0; i + 1 < cps.size(); ++i)
        if (is_cjk(cps[i]) && is_cjk(cps[i + 1])) ++counts[chars_text(cps[i], cps[i + 1])];
    for (auto piece : core::utf8::split_white_space(text)) {
        if (piece.empty()) continue;
        auto word = core::unicode::to_lower(piece);
        if (word.size() < 2 || !ascii_letters_only(word)) continue;
        if (std::ranges::find(STOP_WORDS, std::string_view(word)) != STOP_WORDS.end()) continue;
        ++counts[std::move(word)];
    }
    std::vector<std::pair<std::string, std::uint32_t>> ranked(counts.begin(), counts.end());
    // Equal counts in text order of the keyword, so the result does not depend on hashing.
    std::ranges::sort(ranked, [](const auto& x, const auto& y) {
        return x.second != y.second ? x.second > y.second : x.first < y.first;
    });
    std::vector<std::string> out;
    for (std::size_t i = 0; i < ranked.size() && i < n; ++i) out.push_back(std::move(ranked[i].first));
    return out;
}

ConversationMetrics extract_metrics(std::string_view session_id, std::string_view agent_id, std::string_view user_id,
                                    const std::vector<ConversationMessage>& messages,
                                    const std::optional<CulturalContext>& culture, core::Timestamp now) {
    const CulturalContext c = culture.value_or(CulturalContext{});
    ConversationMetrics m;
    m.session_id = session_id;
    m.agent_id = agent_id;
    m.user_id = user_id;
    m.timestamp = now;
    m.message_count = static_cast<std::uint32_t>(messages.size());

    std::size_t reply_bytes = 0;
    const std::string* previous_user = nullptr;
    for (const auto& msg : messages) {
        if (msg.role == "assistant") {
            ++m.assistant_message_count;
            reply_bytes += msg.content.size();
        } else if (msg.role == "user") {
            if (m.user_message_count++ > 0) m.user_text += ' ';
            m.user_text += msg.content;
            if (auto severity = classify(msg.content, previous_user, c)) {
                ++m.feedback_signals[std::string(to_string(*severity))];
                m.feedback_score += severity_score(*severity, c);
                if (*severity != FeedbackSeverity::IndirectDisagreement) ++m.correction_count;
            }
            previous_user = &msg.content;
        }
    }
    if (m.assistant_message_count > 0) m.avg_response_length = static_cast<double>(reply_bytes) / m.assistant_message_count;

    for (std::size_t i = 2; i < messages.size(); ++i) {
        if (messages[i - 2].role != "user" || messages[i - 1].role != "assistant" || messages[i].role != "user") continue;
        const auto& text = messages[i].content;
        const auto chars = core::utf8::count_chars(text);
        if (c.high_context) {
            if (!(chars < c.short_reply_threshold && !contains_any(text, QUESTION_MARKERS))) ++m.follow_up_count;
        } else if (chars < 50 || text.find('?') != std::string::npos || text.find("？") != std::string::npos) {
            ++m.follow_up_count;
        }
    }

    std::size_t total = 0, cjk = 0;
    for (char32_t ch : core::utf8::code_points(m.user_text)) {
        if (core::utf8::is_white_space(ch)) continue;
        ++total;
        if (is_cjk(ch)) ++cjk;
    }
    m.language = total == 0 ? "unknown" : (static_cast<double>(cjk) / total > 0.3 ? "zh" : "en");
    m.topics = extract_keywords(m.user_text, 5);
    return m;
}

}  // namespace vellomar::gateway::prediction
