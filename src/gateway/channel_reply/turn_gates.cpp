// The four gates a message passes before anything of it is stored: safety word, failsafe level,
// circuit breaker, input guard. A stopped message is never stored, recorded or shown to a model.
#include "core/async.hpp"
#include "core/log.hpp"
#include "gateway/channel_reply/turn_state.hpp"
#include "security/audit.hpp"
#include "security/circuit_breaker.hpp"
#include "security/failsafe.hpp"
#include "security/input_guard.hpp"
#include "security/killswitch.hpp"
#include "security/safety_word.hpp"

#include <fmt/core.h>

#include <algorithm>

namespace vellomar::gateway::channel_reply::detail {

namespace {

using security::SafetyAction;
using security::RESUME_DENIED_REPLY;

// The reasons matter beyond the log: resumable_from_chat judges a later resume word by the reason
// found in the scope's state.
constexpr std::string_view STOP_REASON = security::CHAT_STOP_REASON;
constexpr std::string_view STOP_ALL_REASON = security::CHAT_STOP_ALL_SCOPE_REASON;
constexpr std::uint32_t INPUT_GUARD_THRESHOLD = 60;
constexpr std::string_view HELD_NOTICE = "⏸ Too many messages at once — I'll answer again shortly.";

// What a held message is answered with: the notice for the first of a hold, nothing after it.
std::string held_reply(const ReplyContext& ctx, std::string_view scope) {
    // Without held_chats there is no record of who was already told, so each held message gets a
    // notice. With it, later messages of the same hold get an empty string, which pass_gates still
    // returns as a value: the message stays stopped, just without a text.
    if (ctx.held_chats && !ctx.held_chats->first_held(scope)) return {};
    return ctx.circuit_breakers ? breaker_notice(*ctx.circuit_breakers, scope) : std::string(HELD_NOTICE);
}

std::string without_failsafe(SafetyAction action, std::string_view scope) {
    switch (action) {
        case SafetyAction::Resume: return "⚠️ Failsafe system not initialized.";
        case SafetyAction::Status: return "Failsafe: not initialized";
        case SafetyAction::Stop:
        case SafetyAction::StopAll: break;
    }
    return security::format_response(action, scope);
}

// A scope with no failsafe state counts as resumable; otherwise the recorded reason decides, so a
// resume word in the chat cannot lift a halt that came from elsewhere.
bool resumable_from_chat(const std::optional<security::FailsafeState>& state) {
    return !state || security::stopped_from_chat(state->reason);
}

// Needs a failsafe in the context; act_on_safety_word checks for it first and calls this on the
// blocking pool. Stop, StopAll and an accepted Resume change the failsafe state first and write
// the audit entry after it; Status only reads.
std::string safety_word_reply(const TurnState& t, SafetyAction action) {
    auto& failsafe = *t.ctx->failsafe;
    const auto& home = t.ctx->home_dir;
    const auto& scope = t.session_id;
    switch (action) {
        case SafetyAction::Stop:
            failsafe.force_halt(scope, STOP_REASON);
            security::log_safety_word(home, t.agent_id, scope, t.user_id, "stop");
            return security::format_response(action, scope);
        case SafetyAction::StopAll:
            log::emit(log::Level::Warn, TURN_TARGET, "!STOP ALL via inline path — halting scope only (admin check unavailable)",
                      {{"session_id", scope}, {"user_id", t.user_id}});
            // Only this session's scope is halted, not GLOBAL_SCOPE, and the audit entry and the
            // reply both say so.
            failsafe.force_halt(scope, STOP_ALL_REASON);
            security::log_safety_word(home, t.agent_id, scope, t.user_id, "stop_all_downgraded");
            return std::string(security::STOP_ALL_SCOPE_ONLY_REPLY);
        case SafetyAction::Resume:
            // The check has to come before resume: a refused word leaves the state as it is and
            // shows up in the log, not as a safety-word audit entry.
            if (!resumable_from_chat(failsafe.get_state(scope))) {
                log::emit(log::Level::Warn, TURN_TARGET, "Resume word refused: the scope was not stopped from the chat",
                          {{"session_id", scope}, {"user_id", t.user_id}});
                return std::string(RESUME_DENIED_REPLY);
            }
            failsafe.resume(scope);
            security::log_safety_word(home, t.agent_id, scope, t.user_id, "resume");
            return security::format_response(action, scope);
        case SafetyAction::Status: return security::format_status(scope, failsafe.get_state(scope), failsafe.now());
    }
    return {};
}

}  // namespace

}  // namespace vellomar::gateway::channel_reply::detail

namespace vellomar::gateway::channel_reply {

std::string breaker_notice(const security::CircuitBreakerRegistry& breakers, std::string_view scope) {
    const auto reason = breakers.get_trip_reason(scope);
    // With no trip reason on record for the scope, the general notice is used.
    if (!reason) return std::string(detail::HELD_NOTICE);
    struct Cause {
        std::string operator()(const security::FrequencyAnomaly& r) const {
            return fmt::format("⏸ Too many messages at once ({} in {} s) — I'll answer again shortly.", r.count, r.window_secs);
        }
        std::string operator()(const security::ContentRepetition&) const {
            return "⏸ The same message came several times in a row, so I'm pausing this chat for a moment — "
                   "I'll answer again shortly. Rephrasing the question helps.";
        }
        std::string operator()(const security::TokenExplosion& r) const {
            return fmt::format("⏸ My replies grew far longer than usual ({} tokens against {} on average), so I'm pausing "
                               "this chat for a moment — I'll answer again shortly.", r.tokens, r.avg);
        }
        std::string operator()(const security::EchoDetected&) const {
            return "⏸ This chat looks like two bots answering each other, so I'm pausing it for a moment — "
                   "I'll answer again shortly.";
        }
    };
    // The visitor needs an overload for each alternative of the reason variant: a new kind of trip
    // without one does not compile. A FrequencyAnomaly with count 12 and window_secs 60, for
    // example, reads "(12 in 60 s)".
    return std::visit(Cause{}, *reason);
}

namespace {
// Must stay the beginning of the text that breaker_gate builds from "circuit breaker: " and
// to_string of the trip reason. If either wording changes, end_repetition_escalation no longer
// recognizes these escalations.
constexpr std::string_view REPETITION_ESCALATION = "circuit breaker: content repetition";
}

// Returns nullopt when the message may go on, otherwise the notice to answer with. Both failsafe
// and probe may be null: a trip is then not escalated, or a probe not reported.
std::optional<std::string> breaker_gate(security::CircuitBreakerRegistry& breakers, security::FailsafeManager* failsafe,
                                           const std::filesystem::path& audit_dir, std::string_view agent_id,
                                           std::string_view scope, std::string_view text, bool arrival, bool* probe) {
    const auto decision = arrival ? breakers.check_arrival(scope, text) : breakers.check_inbound(scope, text);
    using Kind = security::BreakerDecision::Kind;
    switch (decision.kind) {
        case Kind::Allow: return std::nullopt;
        case Kind::AllowProbe:
            // The flag is only ever raised here, so the caller has to start it at false.
            if (probe) *probe = true;
            return std::nullopt;
        // Messages denied while the breaker is already open get a Debug line only. The audit entry
        // and the escalation belong to the trip itself, so they are not repeated for each message
        // dropped afterwards.
        case Kind::Deny:
            log::emit(log::Level::Debug, detail::TURN_TARGET, "Circuit breaker denied — message dropped", {{"session_id", std::string(scope)}});
            return breaker_notice(breakers, scope);
        case Kind::Trip: break;
    }
    const auto reason = decision.reason ? security::to_string(*decision.reason) : std::string();
    log::emit(log::Level::Warn, detail::TURN_TARGET, "Circuit breaker tripped", {{"session_id", std::string(scope)}, {"reason", reason}});
    security::log_circuit_breaker_trip(audit_dir, agent_id, scope, reason);
    if (failsafe) failsafe->escalate(scope, fmt::format("circuit breaker: {}", reason));
    return breaker_notice(breakers, scope);
}

// Lifts a failsafe level that a repetition trip caused, as soon as the chat sends something else.
// After a pause over repeated "hi", another "hi" leaves the level alone, while "what time is it"
// sets it to L0 and returns true.
bool end_repetition_escalation(security::CircuitBreakerRegistry& breakers, security::FailsafeManager& failsafe,
                               std::string_view scope, std::string_view text) {
    const auto state = failsafe.get_state(scope);
    // L4 is never lifted this way, nor is a level with any other recorded reason.
    if (!state || state->level == security::FailsafeLevel::L4 || !state->reason.starts_with(REPETITION_ESCALATION)) return false;
    if (breakers.repeats_last(scope, text)) return false;
    failsafe.set_level(scope, security::FailsafeLevel::L0, "a different message ended the repetition pause");
    return true;
}

}  // namespace vellomar::gateway::channel_reply

namespace vellomar::gateway::channel_reply::detail {

boost::asio::awaitable<std::string> act_on_safety_word(const TurnState& t, SafetyAction action) {
    if (!t.ctx->failsafe) co_return without_failsafe(action, t.session_id);
    co_return co_await core::on_blocking_pool([&] { return safety_word_reply(t, action); });
}

// The chat bots' intake and the web chat act on the safety words they take in themselves: one that
// reaches the gates came another way (an update taken up again after a restart, a chat without
// commands of its own).
boost::asio::awaitable<std::optional<std::string>> pass_gates(TurnState& t) {
    // The result is nullopt only when all gates let the message through; any value, even an empty
    // string, is the final answer for it.
    const auto& ctx = *t.ctx;
    const auto& scope = t.session_id;
    // Safety words come before the failsafe level, or a halted scope would answer L4's reply to
    // the very word meant to resume it.
    if (auto action = security::check(t.text, ctx.killswitch->safety_words)) co_return co_await act_on_safety_word(t, *action);

    if (ctx.failsafe) {
        // Has to run before the level is read, so that the message which ends a repetition pause
        // is itself judged by the lowered level.
        if (ctx.circuit_breakers) end_repetition_escalation(*ctx.circuit_breakers, *ctx.failsafe, scope, t.text);
        // The stricter of the two levels wins: global L2 with this scope at L0 gives L2. Resuming
        // one scope therefore does not get it past a global stop.
        const auto level = std::max(ctx.failsafe->get_level(security::GLOBAL_SCOPE), ctx.failsafe->get_level(scope));
        switch (level) {
            case security::FailsafeLevel::L0:
            case security::FailsafeLevel::L1: break;
            case security::FailsafeLevel::L2: co_return ctx.failsafe->config().default_restricted_reply;
            case security::FailsafeLevel::L3: co_return held_reply(ctx, scope);
            case security::FailsafeLevel::L4: co_return ctx.failsafe->config().default_halted_reply;
        }
    }

    if (ctx.circuit_breakers) {
        // Only whether breaker_gate returned a notice counts here; its text is dropped in favour
        // of held_reply, which stays quiet after the first message of a hold.
        if (breaker_gate(*ctx.circuit_breakers, ctx.failsafe.get(), ctx.home_dir, t.agent_id, scope, t.text, false, &t.half_open))
            co_return held_reply(ctx, scope);
    }
    // Reached only once failsafe and breaker have both let the message pass, so the next hold
    // starts with a notice again. A message the input guard blocks below has still ended the hold.
    if (ctx.held_chats) ctx.held_chats->released(scope);

    const auto scan = security::scan_input(t.text, INPUT_GUARD_THRESHOLD);
    if (scan.blocked) {
        std::string rules;
        for (const auto& rule : scan.matched_rules) rules += (rules.empty() ? "" : ", ") + rule;
        log::emit(log::Level::Warn, TURN_TARGET, "Prompt injection detected — blocking message",
                  {{"agent", t.agent_id}, {"score", std::to_string(scan.score)}, {"rules", rules}});
        co_return fmt::format("⚠️ {}", scan.summary);
    }
    co_return std::nullopt;
}

}  // namespace vellomar::gateway::channel_reply::detail

namespace vellomar::gateway::channel_reply {

boost::asio::awaitable<std::string> answer_safety_word(security::SafetyAction action, std::string text,
                                                       std::optional<std::string> agent_id, std::string session_id,
                                                       std::string user_id, std::shared_ptr<const ReplyContext> ctx) {
    // Only the fields that choosing the agent and acting on the word need are filled in; this
    // state does not go through pass_gates.
    detail::TurnState t;
    t.text = std::move(text);
    t.session_id = std::move(session_id);
    t.user_id = std::move(user_id);
    t.ctx = std::move(ctx);
    // The agent is settled first because the audit entries of the action carry t.agent_id. If it
    // turns out to be removed, its notice is the answer and the action is not run.
    co_await detail::choose_answering_agent(t, std::move(agent_id));
    if (t.removed_agent) co_return detail::removed_agent_notice(*t.removed_agent);
    co_return co_await detail::act_on_safety_word(t, action);
}

}  // namespace vellomar::gateway::channel_reply
