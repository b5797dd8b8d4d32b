#include "gateway/model/llm_fallback.hpp"

#include "core/async.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "security/audit.hpp"

#include <nlohmann/json.hpp>

namespace vellomar::gateway::model {

namespace {

constexpr std::string_view LLM_FALLBACK_TARGET = "vellomar_gateway::llm_fallback";

}  // namespace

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
