// Whether a turn may retry on the agent's fallback model (what failure is worth it is the
// outcome's, agent/call_outcome.hpp), and the security audit line written when it falls back.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace vellomar::gateway::model {

// Both names non-blank after trimming, and different.
bool should_attempt_model_fallback(std::string_view primary, std::string_view fallback);

inline constexpr std::size_t AUDIT_ERROR_LIMIT = 512;

// The error as the audit record keeps it: cut to 512 bytes at a character boundary, then
// "…[truncated]".
std::string audit_trigger_error(std::string_view error);

// Appends "llm_fallback_triggered" to <home>/security_audit.jsonl on the blocking pool; its own
// failures are logged, never returned.
boost::asio::awaitable<void> emit_llm_fallback_audit(std::filesystem::path home, std::string agent_id, std::string primary,
                                                     std::string fallback, std::string error);

}  // namespace vellomar::gateway::model
