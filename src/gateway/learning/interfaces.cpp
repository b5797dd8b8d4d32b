/*
 * Turns an optional user model into a prediction, leaving Prediction's own defaults when there is
 * none.
 */
#include "gateway/learning/interfaces.hpp"

#include <algorithm>

namespace vellomar::gateway::learning {

Prediction predict_from(const std::optional<UserModelView>& model) {
    Prediction p;
    if (!model) return p;
    // A model without a satisfaction sample gives 0.7; a mean of 1.2 becomes 1.0.
    p.expected_satisfaction = model->mean_satisfaction ? std::clamp(*model->mean_satisfaction, 0.0, 1.0) : 0.7;
    p.expected_follow_up_rate = std::clamp(model->mean_follow_up_rate, 0.0, 1.0);
    p.expected_topic = model->top_topic;
    p.confidence = model->confidence;
    return p;
}

}  // namespace vellomar::gateway::learning
