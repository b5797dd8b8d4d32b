/*
 * Converts between error categories and their names, places a composite error on the scale set by
 * the thresholds, and raises it after a failed or dissatisfied outcome. Raising ends by
 * categorizing again, so score and category stay in step.
 */
#include "gateway/prediction/error_record.hpp"

#include <algorithm>

namespace vellomar::gateway::prediction {

std::string_view category_name(ErrorCategory c) {
    switch (c) {
        case ErrorCategory::Negligible: return "Negligible";
        case ErrorCategory::Moderate: return "Moderate";
        case ErrorCategory::Significant: return "Significant";
        case ErrorCategory::Critical: return "Critical";
    }
    return "Critical";
}

std::optional<ErrorCategory> parse_category(std::string_view name) {
    // The name must match exactly, case included; anything else gives nullopt.
    for (auto c : {ErrorCategory::Negligible, ErrorCategory::Moderate, ErrorCategory::Significant, ErrorCategory::Critical})
        if (category_name(c) == name) return c;
    return std::nullopt;
}

ErrorCategory categorize(double e, const Thresholds& t) {
    if (e < t.negligible_upper) return ErrorCategory::Negligible;
    if (e < t.moderate_upper) return ErrorCategory::Moderate;
    if (e < t.significant_upper) return ErrorCategory::Significant;
    return ErrorCategory::Critical;
}

void apply_outcome(PredictionError& error, const ConversationOutcome& outcome, const Thresholds& t) {
    if (outcome.completion != Completion::Failed && outcome.satisfaction != Satisfaction::Dissatisfied) return;
    error.task_completion_failure = true;
    error.composite_error = std::clamp(error.composite_error + (1.0 - error.composite_error) * 0.15, 0.0, 1.0);
    // With the default bounds 0.78 becomes 0.78 + 0.22 * 0.15 = 0.813, which moves the turn from
    // Significant to Critical.
    error.category = categorize(error.composite_error, t);
}

}  // namespace vellomar::gateway::prediction
