#include "gateway/model/llm_fallback.hpp"

#include "agent/streaming_call.hpp"
#include "core/async.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "security/audit.hpp"

#include <nlohmann/json.hpp>

namespace vellomar::gateway::model {

namespace {

constexpr std::string_view LLM_FALLBACK_TARGET = "vellomar_gateway::llm_fallback";

bool contains_any(std::string_view error, std::initializer_list<std::string_view> patterns) {
    // The patterns are ASCII, and no non-ASCII character lower-cases into ASCII letters of theirs,
    // so ASCII lower-casing decides exactly as full lower-casing would.
    const auto lower = core::utf8::ascii_lower(error);
    for (auto p : patterns)
        if (lower.find(p) != std::string::npos) return true;
    return false;
}

}  // namespace

bool is_billing_error(std::string_view error) { return agent::is_billing_error(error); }

bool is_rate_limit_error(std::string_view error) { return agent::is_rate_limit_error(error); }

bool is_llm_fallback_error(std::string_view error) {
    return contains_any(error, {"hard timeout", "service unavailable", "http 503", "http/503", "status 503", "status: 503",
                                "http 429", "http/429", "status 429", "status: 429", "rate limit", "rate-limit", "ratelimit",
                                "overloaded"});
}

bool should_attempt_model_fallback(std::string_view primary, std::string_view fallback) {
    const auto p = core::utf8::trim(primary), f = core::utf8::trim(fallback);
    return !p.empty() && !f.empty() && p != f;
}

std::string audit_trigger_error(std::string_view error) {
    if (error.size() <= AUDIT_ERROR_LIMIT) return std::string(error);
    return std::string(core::truncate_bytes(error, AUDIT_ERROR_LIMIT)) + "…[truncated]";
}

boost::asio::awaitable<void> emit_llm_fallback_audit(std::filesystem::path home, std::string agent_id, std::string primary,
                                                     std::string fallback, std::string error) {
    auto trigger = audit_trigger_error(error);
    try {
        co_await core::on_blocking_pool([&] {
            security::append_audit_event(
                home, security::AuditEvent::make(
                          "llm_fallback_triggered", agent_id, security::Severity::Warning,
                          {{"primary_model", primary}, {"fallback_model", fallback}, {"trigger_error", trigger}}));
        });
    } catch (const std::exception& e) {
        log::warn(LLM_FALLBACK_TARGET, "llm_fallback audit spawn_blocking panicked: {}", e.what());
    }
}

}  // namespace vellomar::gateway::model
