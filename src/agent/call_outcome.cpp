/*
 * Turns what a `claude` run left behind into one CallOutcome. RunFacts::note gathers error fields
 * from the run's stream events one at a time, and classify_run then weighs them, with the stderr
 * text, from the most specific evidence to the least: named codes and types, then the HTTP status,
 * then the words of the message. classify_api_status does the same for a bare API answer and
 * shares the status table. The two predicates over CallOutcome then answer separate questions,
 * whether the account is at fault and whether the outcome counts as a fallback one.
 */
#include "agent/call_outcome.hpp"

#include "core/json_member.hpp"
#include "core/utf8.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <initializer_list>

namespace vellomar::agent {

namespace {

// Indexed by the enumerator's value, so the order must be that of CallOutcome. The assertion below
// catches a wrong count, provided Unknown stays last, but not two names swapped.
constexpr std::array<std::string_view, 18> OUTCOME_NAMES = {
    "RateLimit",   "Overloaded", "Authentication", "Billing",    "MaxTurns",  "RefusedAsRoot", "TimedOut",
    "Transport",   "Stopped",    "BinaryMissing",  "Dialog",     "SetupNeeded", "EmptyResponse", "NoAccounts",
    "Escalated",   "Unreachable", "AccountsResting", "Unknown"};
static_assert(OUTCOME_NAMES.size() == static_cast<std::size_t>(CallOutcome::Unknown) + 1);

// Takes only a JSON integer: 429 is read, while "429" as a string or 429.0 counts as absent.
std::optional<std::int64_t> integer_at(const nlohmann::json& j, const char* key) {
    if (!j.is_object()) return std::nullopt;
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
}

// The program's error codes, as its assistant event names them.
std::optional<CallOutcome> from_code(std::string_view code) {
    if (code == "rate_limit") return CallOutcome::RateLimit;
    if (code == "server_error" || code == "overloaded") return CallOutcome::Overloaded;
    if (code == "authentication_failed" || code == "oauth_org_not_allowed") return CallOutcome::Authentication;
    if (code == "billing_error") return CallOutcome::Billing;
    // An unlisted code decides nothing, so classify_run goes on to the error type, the status and
    // the text.
    return std::nullopt;
}

// Other statuses, such as 400 or 404, give no outcome and leave the choice to the caller.
std::optional<CallOutcome> from_status(std::int64_t status) {
    if (status == 429) return CallOutcome::RateLimit;
    if (status == 529 || status == 503 || status >= 500) return CallOutcome::Overloaded;
    if (status == 401 || status == 403) return CallOutcome::Authentication;
    if (status == 402) return CallOutcome::Billing;
    return std::nullopt;
}

// Only the text is lowered, and only its ASCII letters, so the phrases must be given in lower
// case. They match anywhere, inside a longer word or number too.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> phrases) {
    const auto lower = core::utf8::ascii_lower(text);
    for (auto p : phrases)
        if (lower.find(p) != std::string::npos) return true;
    return false;
}

}  // namespace

bool is_billing_error(std::string_view text) {
    return contains_any(text, {"credit", "balance", "billing", "payment", "402", "insufficient_quota"});
}

// Covers overload wording as well; classify_run separates the two afterwards.
bool is_rate_limit_error(std::string_view text) {
    return contains_any(text, {"rate limit", "rate-limit", "ratelimit", "429", "usage limit", "overloaded", "capacity limit"});
}

std::string_view debug_name(CallOutcome outcome) { return OUTCOME_NAMES[static_cast<std::size_t>(outcome)]; }

bool blames_account(CallOutcome outcome) {
    switch (outcome) {
        case CallOutcome::Overloaded:
        case CallOutcome::Stopped:
        case CallOutcome::RefusedAsRoot:
        case CallOutcome::MaxTurns:
        case CallOutcome::BinaryMissing:
        case CallOutcome::NoAccounts:
        case CallOutcome::Escalated:
        case CallOutcome::Unreachable:
        // The turn's own work ran past its limit (a tool, the sandbox's bound): the account
        // answered all along, and another would run the same work as long.
        case CallOutcome::TimedOut:
        case CallOutcome::AccountsResting:
        case CallOutcome::Dialog:
        case CallOutcome::SetupNeeded: return false;
        // An outcome not listed above, Unknown included, counts against the account, and so will a
        // new enumerator until it gets a case here.
        default: return true;
    }
}

// Independent of blames_account: Overloaded and TimedOut are fallback outcomes though they do not
// blame the account.
bool is_fallback_outcome(CallOutcome outcome) {
    return outcome == CallOutcome::RateLimit || outcome == CallOutcome::Overloaded || outcome == CallOutcome::TimedOut;
}

// Call once per event, in stream order: a later value replaces an earlier one, while `errors`
// accumulates. Events of other types, and assistant events without an error, change nothing.
void RunFacts::note(const nlohmann::json& event) {
    const auto* type = core::text_member(event, "type");
    if (type == nullptr) return;
    if (*type == "assistant") {
        const auto* error = core::text_member(event, "error");
        if (error == nullptr) return;
        assistant_error = *error;
        if (auto status = integer_at(event, "api_error_status")) api_error_status = status;
        if (const auto* kind = core::text_member(event, "api_error_type")) api_error_type = *kind;
        if (const auto* name = core::text_member(event, "api_error")) api_error = *name;
        if (auto message = event.find("message"); message != event.end() && message->is_object())
            if (auto content = message->find("content"); content != message->end() && content->is_array())
                for (const auto& block : *content)
                    if (const auto* text = core::text_member(block, "text")) assistant_text = *text;
        return;
    }
    if (*type != "result") return;
    auto flag = event.find("is_error");
    is_error = flag != event.end() && flag->is_boolean() && flag->get<bool>();
    // Kept even when is_error is false, because classify_run looks at the subtype before it asks
    // whether the run failed.
    if (const auto* s = core::text_member(event, "subtype")) subtype = *s;
    if (!is_error) return;
    if (auto status = integer_at(event, "api_error_status")) api_error_status = status;
    if (const auto* name = core::text_member(event, "api_error")) api_error = *name;
    if (const auto* text = core::text_member(event, "result")) result_text = *text;
    // An older stream names its error in "error" beside the result.
    else if (const auto* text = core::text_member(event, "error")) result_text = *text;
    if (auto list = event.find("errors"); list != event.end() && list->is_array())
        for (const auto& e : *list)
            if (e.is_string()) errors.push_back(e.get<std::string>());
}

// The result's text comes first, but an empty one gives way to the error list: "" with errors "a"
// and "b" yields "a; b". An empty result with no errors is returned as it is, without falling back
// to the assistant's text.
std::string RunFacts::reason() const {
    if (result_text && (!result_text->empty() || errors.empty())) return *result_text;
    if (!errors.empty()) {
        std::string joined;
        for (const auto& e : errors) joined += (joined.empty() ? "" : "; ") + e;
        return joined;
    }
    if (assistant_text && !assistant_text->empty()) return *assistant_text;
    if (assistant_error) return *assistant_error;
    return "Unknown stream-json error";
}

CallOutcome classify_api_status(std::int64_t status, std::string_view error_type, std::string_view message) {
    if (error_type == "overloaded_error") return CallOutcome::Overloaded;
    if (error_type == "rate_limit_error") return CallOutcome::RateLimit;
    if (error_type == "authentication_error" || error_type == "permission_error") return CallOutcome::Authentication;
    // The message can settle what the status cannot: a 400 that mentions "credit balance" is
    // Billing, though from_status knows nothing of 400. A type matched above still wins over it.
    if (error_type == "billing_error" || message.find("credit balance") != std::string_view::npos) return CallOutcome::Billing;
    return from_status(status).value_or(CallOutcome::Unknown);
}

CallOutcome classify_run(const RunFacts& facts, std::string_view stderr_text) {
    if (facts.subtype == "error_max_turns") return CallOutcome::MaxTurns;
    // The program names a connection it could not make or keep a server error too; no server
    // answered it.
    if (facts.api_error == "connection_failed") return CallOutcome::Unreachable;
    if (facts.assistant_error)
        if (auto o = from_code(*facts.assistant_error)) return *o;
    if (facts.api_error_type == "overloaded_error") return CallOutcome::Overloaded;
    if (facts.api_error_status)
        if (auto o = from_status(*facts.api_error_status)) return *o;
    // Looked for before failed(), so the refusal is recognised even when the events recorded no
    // failure.
    if (stderr_text.find(ROOT_REFUSAL) != std::string_view::npos) return CallOutcome::RefusedAsRoot;
    if (!facts.failed()) return CallOutcome::Unknown;
    // A stream without the program's codes (an older program, a proxy's words): its text is all
    // there is to go on, read here once.
    const auto why = facts.reason();
    // Billing is tried first, so a text with both "429" and "credit" is Billing. In the rate-limit
    // branch, "verloaded" matches "Overloaded" and "overloaded" alike.
    if (is_billing_error(why)) return CallOutcome::Billing;
    if (is_rate_limit_error(why))
        return why.find("verloaded") != std::string::npos ? CallOutcome::Overloaded : CallOutcome::RateLimit;
    if (why.find("Not logged in") != std::string::npos || why.find("authentication_failed") != std::string::npos ||
        why.find("Invalid API key") != std::string::npos)
        return CallOutcome::Authentication;
    return CallOutcome::Unknown;
}

}  // namespace vellomar::agent
