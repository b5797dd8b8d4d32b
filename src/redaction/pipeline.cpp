/*
 * Replaces matched spans of a text with tokens, and turns tokens back into originals for callers
 * their scope allows. redact takes ordered spans from the engine, makes a token from a salted hash
 * of each value, stores the mapping in the vault and audits it; redact_strings applies this to
 * each string of a JSON value. restore looks up each token under the pipeline's agent and session
 * and writes the original, an expiry marker or the unchanged token. A vault failure ends either
 * direction with an error instead of a partial text.
 */
#include "redaction/pipeline.hpp"

#include "core/time.hpp"
#include "redaction/audit.hpp"
#include "redaction/engine.hpp"
#include "redaction/json_walk.hpp"
#include "redaction/vault/store.hpp"

#include <fmt/core.h>

#include <ctime>

namespace vellomar::redaction {

namespace {

redaction::SourceMode mode_of(const redaction::SourcePolicy& p, SourceKind kind) {
    switch (kind) {
        case SourceKind::UserChannelInput: return p.user_input;
        case SourceKind::ToolResult: return p.tool_results;
        case SourceKind::SystemPrompt: return p.system_prompt;
        case SourceKind::SubAgentReply: return p.sub_agent;
        case SourceKind::CronContext: return p.cron_context;
    }
    // A kind outside the enumeration is masked rather than let through.
    return redaction::SourceMode::On;
}

std::string date_of(std::int64_t unix_seconds) {
    std::int64_t y = 0;
    unsigned m = 0;
    unsigned d = 0;
    // Integer division rounds toward zero, so a negative remainder takes off one more day to round
    // down. Second -1 gives 0 - 1 = day -1, which is 1969-12-31; second -86400 has remainder 0 and
    // is also day -1.
    const std::int64_t days = unix_seconds / core::SECONDS_PER_DAY - (unix_seconds % core::SECONDS_PER_DAY < 0 ? 1 : 0);
    core::civil_from_days(days, y, m, d);
    return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

}  // namespace

std::string_view RedactSource::label() const {
    switch (kind) {
        case SourceKind::UserChannelInput: return "user_channel_input";
        case SourceKind::ToolResult: return "tool_result";
        case SourceKind::SystemPrompt: return "system_prompt";
        case SourceKind::SubAgentReply: return "sub_agent_reply";
        case SourceKind::CronContext: return "cron_context";
    }
    return "tool_result";
}

std::string RestoreTarget::label() const {
    switch (kind) {
        case Kind::UserChannel: return "user_channel";
        case Kind::SubAgent: return fmt::format("sub_agent:{}", sub_agent);
        // restore returns before it asks for this label, so the empty text reaches no audit event
        // from there.
        case Kind::KeepTokens: return {};
        case Kind::AuditLog: return "audit_log";
    }
    return {};
}

// Ownership takes precedence over scopes. Agent a1 with scopes x and y gives "agent:a1(x,y)",
// without scopes "agent:a1", and as owner "owner:a1".
std::string caller_label(const redaction::Caller& caller) {
    if (caller.is_owner) return fmt::format("owner:{}", caller.agent_id);
    if (!caller.scopes.empty()) return fmt::format("agent:{}({})", caller.agent_id, redaction::join_texts(caller.scopes, ","));
    return fmt::format("agent:{}", caller.agent_id);
}

std::string expired_marker(std::int64_t expires_at) {
    // Far outside any calendar a person reads: today's date stands in.
    constexpr std::int64_t limit = std::int64_t{262'000} * 366 * core::SECONDS_PER_DAY;
    // The limit is about 8.3 trillion seconds in either direction. An expiry of 86400 lies within
    // it and shows 1970-01-02.
    const std::int64_t at = (expires_at > limit || expires_at < -limit) ? static_cast<std::int64_t>(std::time(nullptr)) : expires_at;
    return fmt::format("[已過期 PII · {}]", date_of(at));
}

// The key serves only to derive the two salts. The session salt reads the member session_id_,
// because the parameter has been moved from, so that member must be initialised first. Without a
// session the salt equals that of a session named "default".
RedactionPipeline::RedactionPipeline(std::shared_ptr<const redaction::RuleEngine> engine,
                                     std::shared_ptr<vault::VaultStore> vault, std::shared_ptr<redaction::AuditSink> audit,
                                     std::string agent_id, std::optional<std::string> session_id,
                                     const redaction::AgentKey& key, redaction::SourcePolicy sources,
                                     std::int64_t vault_ttl_hours)
    : engine_(std::move(engine)),
      vault_(std::move(vault)),
      audit_(std::move(audit)),
      agent_id_(std::move(agent_id)),
      session_id_(std::move(session_id)),
      session_salt_(redaction::derive_session_salt(key, session_id_ ? *session_id_ : "default")),
      stable_salt_(redaction::derive_stable_salt(key)),
      sources_(sources),
      vault_ttl_hours_(vault_ttl_hours) {}

std::expected<RedactedText, RedactionError> RedactionPipeline::redact(std::string_view text,
                                                                      const RedactSource& source) const {
    RedactedText out;
    const auto mode = mode_of(sources_, source.kind);
    // Inherit acts like Off here: the text comes back unchanged, with no tokens and no vault or
    // audit entry.
    if (mode == redaction::SourceMode::Off || mode == redaction::SourceMode::Inherit) {
        out.text = text;
        return out;
    }
    auto spans = engine_->apply(text, source.kind == SourceKind::SystemPrompt);
    if (!spans) return std::unexpected(std::move(spans.error()));
    if (spans->empty()) {
        out.text = text;
        return out;
    }
    out.text.reserve(text.size());
    std::size_t cursor = 0;
    for (const auto& span : *spans) {
        // Relies on spans sorted by start without overlaps, or the unsigned difference would wrap
        // around. For "id 12345 ok" with span 3-8, this copies "id ", the token follows, cursor
        // becomes 8 and the tail " ok" is added after the loop.
        out.text.append(text.substr(cursor, span.start - cursor));
        const auto& rule = *span.rule;
        const bool stable = rule.cross_session_stable();
        const auto& salt = stable ? stable_salt_ : session_salt_;
        // A stable rule stores its row without a session and uses the salt that does not depend on
        // one, so a value gets the same candidates in every session of the agent. Other rules tie
        // both to the session, if there is one.
        const std::optional<std::string_view> row_session =
            stable || !session_id_ ? std::nullopt : std::optional<std::string_view>(*session_id_);
        std::optional<redaction::Token> stored;
        // The attempt number n goes into the hash, so each round offers a different token. The
        // loop ends at the first candidate the vault reports as Stored.
        for (unsigned n = 0; n < MAX_TOKEN_CANDIDATES && !stored; ++n) {
            auto tok = redaction::Token::make(rule.category(), redaction::candidate_hash(salt, span.value, n));
            if (!tok) return std::unexpected(std::move(tok.error()));
            auto outcome = vault_->insert_mapping(vault::NewMapping{
                .token = tok->text(),
                .original = span.value,
                .agent_id = agent_id_,
                .session_id = row_session,
                .category = rule.category(),
                .rule_id = rule.id(),
                .restore_scope = rule.restore_scope(),
                .cross_session = stable,
                .ttl_hours = vault_ttl_hours_,
            });
            // Returning drops the partly masked text, so the caller cannot mistake it for a
            // finished one. Mappings inserted for earlier spans are not taken back here.
            if (!outcome) return std::unexpected(std::move(outcome.error()));
            if (*outcome == vault::InsertOutcome::Stored) stored = std::move(*tok);
        }
        if (!stored)
            return std::unexpected(RedactionError::vault(fmt::format(
                "no free {} token after {} candidates: every one holds another value", rule.category(), MAX_TOKEN_CANDIDATES)));
        // Emitted only once the mapping is stored, and it carries the token but not the original
        // value.
        audit_->emit(redaction::Redact{
            .agent_id = agent_id_,
            .session_id = session_id_,
            .source_category = std::string(source.label()),
            .source_detail = source.kind == SourceKind::CronContext ? std::nullopt : std::optional(source.detail),
            .rule_id = rule.id(),
            .category = rule.category(),
            .token = stored->text(),
        });
        out.text.append(stored->text());
        out.tokens.push_back(std::move(*stored));
        cursor = span.end;
    }
    out.text.append(text.substr(cursor));
    return out;
}

std::expected<std::size_t, RedactionError> RedactionPipeline::redact_strings(nlohmann::json& value,
                                                                           const RedactSource& source) const {
    // Masking works on a copy, so an error in any string leaves the caller's value wholly unmasked
    // and unchanged rather than half done.
    nlohmann::json copy = value;
    std::size_t tokens = 0;
    std::optional<RedactionError> failed;
    redaction::strings(copy, [&](nlohmann::json& s) {
        // The walk cannot be broken off, so after the first error the remaining strings are merely
        // skipped.
        if (failed) return;
        auto r = redact(s.get_ref<const std::string&>(), source);
        if (!r) {
            failed = std::move(r.error());
            return;
        }
        if (r->tokens.empty()) return;
        tokens += r->tokens.size();
        s = std::move(r->text);
    });
    if (failed) return std::unexpected(std::move(*failed));
    value = std::move(copy);
    return tokens;
}

std::expected<std::string, RedactionError> RedactionPipeline::restore(std::string_view text, const redaction::Caller& caller,
                                                                      const RestoreTarget& target) const {
    // Returns the text as it is, without vault lookups or audit events.
    if (target.kind == RestoreTarget::Kind::KeepTokens) return std::string(text);
    const std::string target_label = target.label();
    std::string label;  // the caller's, made on the first token only
    std::string out;
    out.reserve(text.size());
    // Holds the first vault error, because the scan callbacks cannot return one. The text built up
    // to then is discarded at the end.
    std::optional<RedactionError> pending;
    const std::optional<std::string_view> session =
        session_id_ ? std::optional<std::string_view>(*session_id_) : std::nullopt;

    // Originals go straight to out and are not scanned again, so one that happens to contain
    // token-like text is left as it is.
    redaction::scan_tokens(
        text, [&](std::string_view plain) { out.append(plain); },
        [&](std::string_view candidate, const std::optional<redaction::Token>& tok) {
            if (!tok || pending) {
                out.append(candidate);
                return;
            }
            auto entry = vault_->lookup_mapping(tok->text(), agent_id_, session);
            if (!entry) {
                pending = std::move(entry.error());
                out.append(candidate);
                return;
            }
            if (label.empty()) label = caller_label(caller);
            // An unknown token stays visible in the text and is audited as a miss; unlike a vault
            // error, it does not fail the call.
            if (!*entry) {
                audit_->emit(redaction::RestoreMiss{agent_id_, label, target_label, tok->text()});
                out.append(candidate);
                return;
            }
            const auto& e = **entry;
            // Checked before the original or its absence is looked at, so a caller outside the
            // scope sees just the token, not even the expiry date.
            if (!e.restore_scope.allows(caller)) {
                audit_->emit(redaction::RestoreDenied{agent_id_, label, target_label, tok->text(), e.restore_scope.wire()});
                out.append(candidate);
                return;
            }
            if (e.original) {
                (void)vault_->record_reveal(tok->text());  // a lost count never withholds the original
                audit_->emit(redaction::RestoreOk{agent_id_, label, target_label, tok->text()});
                out.append(*e.original);
            } else {
                // The entry is still there but its original is gone. The audit target gets a
                // suffix, as in "user_channel#expired", to tell this from a real reveal, and no
                // reveal is recorded.
                audit_->emit(redaction::RestoreOk{agent_id_, label, fmt::format("{}#expired", target_label), tok->text()});
                out.append(expired_marker(e.expires_at));
            }
        });
    if (pending) return std::unexpected(std::move(*pending));
    return out;
}

}  // namespace vellomar::redaction
