/*
 * Rates a text by table lookup and substring search, keeping no state between calls. The event
 * type sets a base importance and may settle the layer as semantic. The lowered text then adds
 * points for urgent, learned and failed words, and a general-statement marker can still turn an
 * episodic result semantic.
 */
#include "memory/router.hpp"

#include "core/unicode.hpp"

#include <algorithm>
#include <array>

namespace vellomar::memory {

namespace {

struct EventWeight {
    std::string_view event;
    double base;
    bool semantic;
};

constexpr std::array<EventWeight, 15> EVENT_WEIGHTS{{
    {"gvu_outcome", 8, true},
    {"evolution_report", 8, true},
    {"user_preference", 6, true},
    {"generalized_rule", 6, true},
    {"domain_knowledge", 6, true},
    {"wiki_lint_report", 5, true},
    {"security_event", 9, false},
    {"user_feedback_correction", 8, false},
    {"gvu_reflection", 7, false},
    {"user_feedback_negative", 7, false},
    {"user_feedback", 6, false},
    {"wiki_candidate", 4, false},
    {"user_feedback_positive", 4, false},
    {"conversation_summary", 5, false},
    {"prediction_observation", 5, false},
}};

constexpr std::string_view URGENT[] = {"critical", "urgent", "緊急"};
constexpr std::string_view LEARNED[] = {"learned", "discovered", "發現"};
constexpr std::string_view FAILED[] = {"failed", "error", "失敗"};

// Texts that mark a general statement rather than an episode.
constexpr std::string_view SEMANTIC_MARKERS[] = {
    "always ", "never ", "rule:", "principle:", "pattern:", "the user prefers", "the user always",
    "the user never", "general rule", "key insight", "important:", "總是", "永遠", "原則", "規則", "偏好",
};

template <std::size_t N>
bool contains_any(std::string_view text, const std::string_view (&needles)[N]) {
    return std::any_of(std::begin(needles), std::end(needles),
                       [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

}  // namespace

// An event type that is not in the table starts at 5 and episodic, so the text alone decides what
// follows.
std::pair<core::MemoryLayer, double> classify(std::string_view text, std::string_view event_type) {
    double importance = 5;
    bool semantic = false;
    for (const auto& w : EVENT_WEIGHTS) {
        if (w.event == event_type) {
            importance = w.base;
            semantic = w.semantic;
            break;
        }
    }
    // The Latin needles are lower case, so the searches work only on lowered text.
    const auto lowered = core::unicode::to_lower(text);
    // A group adds its points once, however many of its words occur. A security_event that says
    // "critical" and "error" reaches 9 + 2 + 1 = 12, which the clamp brings back to 10.
    if (contains_any(lowered, URGENT)) importance += 2;
    if (contains_any(lowered, LEARNED)) importance += 1;
    if (contains_any(lowered, FAILED)) importance += 1;
    importance = std::clamp(importance, 1.0, 10.0);
    const bool is_semantic = semantic || contains_any(lowered, SEMANTIC_MARKERS);
    return {is_semantic ? core::MemoryLayer::Semantic : core::MemoryLayer::Episodic, importance};
}

}  // namespace vellomar::memory
