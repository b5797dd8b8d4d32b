#include "gateway/prediction/router.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>

namespace vellomar::gateway::prediction {

namespace {

std::string_view yes_no(bool b) { return b ? "yes" : "no"; }

std::string join_topics(const std::vector<std::string>& topics) {
    std::string out;
    for (std::size_t i = 0; i < topics.size(); ++i) {
        if (i) out += ", ";
        out += topics[i];
    }
    return out;
}

}  // namespace

std::string format_reflection_context(const PredictionError& e) {
    std::vector<std::string> sections;
    sections.push_back(fmt::format(
        "## Prediction Error Report\n- Composite error: {:.3f} (category: {})\n- Confidence in prediction: {:.2f}\n"
        "- Delta satisfaction: {:.3f}\n- Topic surprise: {:.3f}",
        e.composite_error, category_name(e.category), e.predicted.confidence, e.delta_satisfaction, e.topic_surprise));
    if (e.unexpected_correction)
        sections.emplace_back(
            "## Unexpected Correction\nThe user corrected the agent when the model predicted a smooth interaction. "
            "This suggests the agent's understanding or tone may be misaligned.");
    if (e.unexpected_follow_ups)
        sections.emplace_back(
            "## Unexpected Follow-ups\nThe user asked multiple follow-up questions when few were expected. "
            "This may indicate the agent's responses lack sufficient depth or clarity.");
    if (e.task_completion_failure)
        sections.emplace_back(
            "## Task Completion Failure\nThe user's task was detected as incomplete or failed. "
            "The agent may need to improve its ability to fully address user requests.");
    const auto& a = e.actual;
    sections.push_back(fmt::format(
        "## Conversation Summary\n- Messages: {} total ({} user, {} assistant)\n- Avg response length: {:.0f} chars\n"
        "- Language: {}\n- Topics: {}",
        a.message_count, a.user_message_count, a.assistant_message_count, a.avg_response_length, a.language,
        join_topics(a.topics)));
    std::string out;
    for (std::size_t i = 0; i < sections.size(); ++i) {
        if (i) out += "\n\n";
        out += sections[i];
    }
    return out;
}

EvolutionAction route(const PredictionError& error, std::uint32_t consecutive_significant_count,
                      ExplorationState& exploration, const std::deque<bool>& window) {
    ++exploration.count;
    if (window.size() >= 10) {
        const auto marks = std::ranges::count(window, true);
        const double rate = static_cast<double>(marks) / static_cast<double>(window.size());
        if (rate > 0.4) {
            return TriggerReflection{fmt::format(
                "## Anti-Sycophancy Alert\nCapitulation rate: {:.1f}% (threshold: 40%)\nThe agent appears to be "
                "changing positions without new evidence.\nReview SOUL.md for sycophantic drift.\n\n{}",
                rate * 100.0, format_reflection_context(error))};
        }
    }
    switch (error.category) {
        case ErrorCategory::Moderate: {
            const auto& p = error.predicted;
            return StoreEpisodic{
                fmt::format("Prediction deviation: expected satisfaction {:.2f}, inferred {:.2f} (delta {:.2f}). "
                            "Topic surprise: {:.2f}. Corrections: {}. Follow-ups: {}.",
                            p.expected_satisfaction, p.expected_satisfaction - error.delta_satisfaction,
                            error.delta_satisfaction, error.topic_surprise, yes_no(error.unexpected_correction),
                            yes_no(error.unexpected_follow_ups)),
                error.composite_error * 6.0 + 4.0};
        }
        case ErrorCategory::Significant:
            if (consecutive_significant_count >= 3) return EmergencyEvolution{format_reflection_context(error)};
            return TriggerReflection{format_reflection_context(error)};
        case ErrorCategory::Critical: return EmergencyEvolution{format_reflection_context(error)};
        case ErrorCategory::Negligible: break;
    }
    exploration.rng_state = exploration.rng_state * 6364136223846793005ULL + 1442695040888963407ULL;
    const double u = static_cast<double>(exploration.rng_state >> 33) / 4294967295.0;
    double quotient = exploration.base_rate / std::sqrt(static_cast<double>(exploration.count));
    const double inner = std::isnan(quotient) ? exploration.floor : std::max(exploration.floor, quotient);
    const double epsilon = std::max(inner, 0.05);
    if (u < epsilon) {
        return TriggerReflection{fmt::format(
            "## Epistemic Foraging (forced exploration, ε={:.3f})\nLow prediction error but exploring to prevent "
            "dark-room convergence.\n\n{}",
            epsilon, format_reflection_context(error))};
    }
    return NoAction{};
}

}  // namespace vellomar::gateway::prediction
