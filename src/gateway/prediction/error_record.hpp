// One turn's expectation and its measured deviation, the four-step category scale and the
// raise applied when the conversation's outcome shows failure.
#pragma once

#include "gateway/learning/vocabulary.hpp"
#include "gateway/prediction/metrics.hpp"
#include "gateway/prediction/outcome.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vellomar::gateway::prediction {

using learning::ErrorCategory;

std::string_view category_name(ErrorCategory c);
std::optional<ErrorCategory> parse_category(std::string_view name);

struct Thresholds {
    double negligible_upper = 0.2;
    double moderate_upper = 0.5;
    double significant_upper = 0.8;
};

// Strict comparisons; a value that is not a number is Critical.
ErrorCategory categorize(double composite_error, const Thresholds& t);

using learning::Prediction;

using learning::PredictionError;

// Raises the error by 15% of its distance to 1 for a failed or dissatisfied outcome.
void apply_outcome(PredictionError& error, const ConversationOutcome& outcome, const Thresholds& t);

}  // namespace vellomar::gateway::prediction
