#pragma once
#include "gateway/model/llm_fallback.hpp"  // moved: the model library

namespace vellomar::gateway::llm_fallback {
using model::AUDIT_ERROR_LIMIT;
using model::audit_trigger_error;
using model::emit_llm_fallback_audit;
using model::is_billing_error;
using model::is_llm_fallback_error;
using model::is_rate_limit_error;
using model::should_attempt_model_fallback;
}  // namespace vellomar::gateway::llm_fallback
