// The soul evolution run speaks the learning vocabulary: the verifier's gradients and the
// mistakes the notebook keeps are the learning library's own types.
#pragma once

#include "gateway/learning/mistake.hpp"
#include "gateway/learning/text_gradient.hpp"

namespace vellomar::gateway::gvu {

using learning::DeferredGvu;
using learning::GradientSeverity;
using learning::LayerResult;
using learning::TextGradient;
using learning::parse_text_gradient;
using learning::parse_text_gradients;
using learning::read_text_gradient;
using learning::to_json_text;
using learning::to_prompt;

using learning::build_mistake_entry;
using learning::MistakeCategory;
using learning::MistakeEntry;
using learning::mistake_category_from;
using learning::truncate_str;

}  // namespace vellomar::gateway::gvu
