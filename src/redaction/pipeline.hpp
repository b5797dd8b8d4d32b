// Masking and unmasking text for one agent and one session. `redact` replaces what the rules
// match by tokens, keeping each original sealed in the vault; `restore` puts originals back where
// the caller may see them. Both fail closed: on an error no text comes back at all, and the
// caller must not pass the unmasked text on.
//
//     auto p = manager->pipeline("nova", "telegram:42");
//     auto masked = p->redact(tool_output, RedactSource::tool_result("fs_read"));
//     auto shown = p->restore(reply, Caller{.agent_id = "nova", .is_owner = true}, RestoreTarget::user_channel());
#pragma once

#include "redaction/config.hpp"
#include "redaction/error.hpp"
#include "redaction/fwd.hpp"
#include "redaction/rules.hpp"
#include "redaction/token.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>


namespace vellomar::redaction {

enum class SourceKind : std::uint8_t { UserChannelInput, ToolResult, SystemPrompt, SubAgentReply, CronContext };

// Where a text to mask comes from, with the caller's detail (the tool's name for tool results).
struct RedactSource {
    SourceKind kind = SourceKind::ToolResult;
    std::string detail;  // not used for CronContext

    static RedactSource user_channel_input(std::string detail) { return {SourceKind::UserChannelInput, std::move(detail)}; }
    static RedactSource tool_result(std::string tool) { return {SourceKind::ToolResult, std::move(tool)}; }
    static RedactSource system_prompt(std::string detail) { return {SourceKind::SystemPrompt, std::move(detail)}; }
    static RedactSource sub_agent_reply(std::string detail) { return {SourceKind::SubAgentReply, std::move(detail)}; }
    static RedactSource cron_context() { return {SourceKind::CronContext, {}}; }

    // "user_channel_input", "tool_result", "system_prompt", "sub_agent_reply", "cron_context"
    std::string_view label() const;
};

struct RedactedText {
    std::string text;
    std::vector<redaction::Token> tokens;  // in text order; a repeated token is listed each time
};

// Where restored text goes.
struct RestoreTarget {
    enum class Kind : std::uint8_t { UserChannel, SubAgent, KeepTokens, AuditLog };
    Kind kind = Kind::UserChannel;
    std::string sub_agent;

    static RestoreTarget user_channel() { return {Kind::UserChannel, {}}; }
    static RestoreTarget sub_agent_named(std::string name) { return {Kind::SubAgent, std::move(name)}; }
    static RestoreTarget keep_tokens() { return {Kind::KeepTokens, {}}; }
    static RestoreTarget audit_log() { return {Kind::AuditLog, {}}; }

    // "user_channel", "sub_agent:<name>", "audit_log"; empty for KeepTokens.
    std::string label() const;
};

// "owner:<id>", "agent:<id>(<scopes>)" or "agent:<id>".
std::string caller_label(const redaction::Caller& caller);

// "[已過期 PII · YYYY-MM-DD]" for an original that expired at the given Unix second.
std::string expired_marker(std::int64_t expires_at);

// Alternative tokens tried for one original when the vault holds another value under the first.
inline constexpr unsigned MAX_TOKEN_CANDIDATES = 16;

class RedactionPipeline {
public:
    RedactionPipeline(std::shared_ptr<const redaction::RuleEngine> engine, std::shared_ptr<vault::VaultStore> vault,
                      std::shared_ptr<redaction::AuditSink> audit, std::string agent_id, std::optional<std::string> session_id,
                      const redaction::AgentKey& key, redaction::SourcePolicy sources, std::int64_t vault_ttl_hours);

    std::expected<RedactedText, RedactionError> redact(std::string_view text, const RedactSource& source) const;
    // Masks every string inside a JSON value (a tool's result), keys left alone. All or nothing:
    // on an error the value is unchanged and must not be passed on. Gives the number of tokens.
    std::expected<std::size_t, RedactionError> redact_strings(nlohmann::json& value, const RedactSource& source) const;
    std::expected<std::string, RedactionError> restore(std::string_view text, const redaction::Caller& caller,
                                                       const RestoreTarget& target) const;

    const std::string& agent_id() const { return agent_id_; }
    const std::optional<std::string>& session_id() const { return session_id_; }

private:
    std::shared_ptr<const redaction::RuleEngine> engine_;
    std::shared_ptr<vault::VaultStore> vault_;
    std::shared_ptr<redaction::AuditSink> audit_;
    std::string agent_id_;
    std::optional<std::string> session_id_;
    redaction::Salt session_salt_;
    redaction::Salt stable_salt_;
    redaction::SourcePolicy sources_;
    std::int64_t vault_ttl_hours_;
};

}  // namespace vellomar::redaction
