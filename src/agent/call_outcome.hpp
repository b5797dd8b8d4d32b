// What a failed model call was, decided once where the failure is read (the stream's assistant
// error and result, the child's standard error and exit), and carried with the error text to
// everything that acts on it: the account rotation and its cool-downs, the model fallback, the
// route chain and the chat notices. Nobody reads the text again to find out.
#pragma once

#include "core/token_usage.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::agent {

enum class CallOutcome {
    RateLimit,       // 429, "rate_limit"
    Overloaded,      // 529 or another server-side error, "server_error"
    Authentication,  // 401/403, no credential, "authentication_failed"
    Billing,         // the credit balance is too low, "billing_error"
    MaxTurns,        // the run reached --max-turns
    RefusedAsRoot,   // --dangerously-skip-permissions refused for root without IS_SANDBOX
    TimedOut,        // the run reached its time limit
    Transport,       // the child could not be started or read, or ended without an answer
    Stopped,         // the caller (the gateway's stop) ended the run
    BinaryMissing,   // no `claude` program to run
    Dialog,          // a pooled session stopped at a permission prompt nobody can answer
    SetupNeeded,     // the program's first-run set-up is not done (a pooled session's start screens)
    EmptyResponse,   // the run ended without any answer text
    NoAccounts,      // no account could be tried: none configured where one is needed, or none available
    Escalated,       // the local model's router passed the question on to the service
    Unreachable,     // the model service could not be reached: refused, dropped, no route
    AccountsResting, // every account is out for a while (failed calls, budget spent, expired login)
    Unknown,
};

// "RateLimit", as log fields and failure records carry it.
std::string_view debug_name(CallOutcome outcome);

// Whether the account that made the call is to blame: a stopped run, a refusal for running as
// root, a run that used up its turns or its time, a missing program and an overloaded service
// would fail the same way under every account.
bool blames_account(CallOutcome outcome);
// Worth one retry on the agent's fallback model: rate limits, overload and time-outs.
bool is_fallback_outcome(CallOutcome outcome);

// A model call's error: the text shown and logged, its outcome, and how the failed run signed
// in where that is known (a refused key is mended on the Accounts page, a refused `claude` login
// with `claude /login`).
// Every error names its outcome: no text becomes an error without one.
struct ModelError {
    std::string text;
    CallOutcome outcome = CallOutcome::Unknown;
    bool api_key_auth = false;
    // The run never started: its command could not be made here (no prompt file, no file
    // guard). Nothing the account did, and no other account's run would be made either.
    bool local = false;
    // How long until the model is tried again: the service's own `retry-after` on a rate limit,
    // or, when no account is left to try, the time until the first is back.
    std::optional<std::chrono::milliseconds> retry_after;
    // What the failed run was billed, where it said so (its total_cost_usd, with its usage): a
    // run cut at its turn limit or an empty answer the program asked for twice is still paid
    // for. The account walk books it once and clears it.
    std::optional<core::TokenUsage> usage;
    std::optional<double> cost_usd;
    // The limit a run cut for its time ran past, which the notice names.
    std::optional<std::chrono::milliseconds> limit;

    ModelError() = default;
    ModelError(std::string error_text, CallOutcome kind, bool key_auth = false)
        : text(std::move(error_text)), outcome(kind), api_key_auth(key_auth) {}

    // The same failure under a new text (a wrapper's words around the error).
    ModelError reworded(std::string new_text) const {
        ModelError out = *this;
        out.text = std::move(new_text);
        return out;
    }
    // Whether the run reported a cost above nothing.
    bool billed() const { return cost_usd && *cost_usd > 0.0; }
    friend bool operator==(const ModelError&, const ModelError&) = default;
};

// The printed refusal of `claude` run as root with --dangerously-skip-permissions.
inline constexpr std::string_view ROOT_REFUSAL = "--dangerously-skip-permissions cannot be used with root/sudo privileges";

// What the stream said about a failed run, collected as it is read.
struct RunFacts {
    std::optional<std::string> assistant_error;  // the assistant event's "error" ("rate_limit", ...)
    std::optional<std::int64_t> api_error_status;
    std::optional<std::string> api_error_type;   // "overloaded_error", ...
    std::optional<std::string> api_error;        // the program's own name of it ("connection_failed", ...)
    std::optional<std::string> subtype;          // the result's ("error_max_turns", ...)
    bool is_error = false;                       // the result's
    std::optional<std::string> result_text;      // the result's "result"
    std::vector<std::string> errors;             // the result's "errors"
    std::optional<std::string> assistant_text;   // the text of the assistant event carrying "error"

    // Reads what it needs of one stream event; other events are ignored.
    void note(const nlohmann::json& event);
    bool failed() const { return is_error || assistant_error.has_value(); }
    // The program's own words for the failure: the result's text, its errors, else the
    // assistant error's text or code.
    std::string reason() const;
};

// The words of a failure with no code of its own (a program's standard error): a billing
// refusal, a rate limit.
bool is_billing_error(std::string_view text);
bool is_rate_limit_error(std::string_view text);

// The outcome of a run that failed by what its stream said, or (without a stream failure) by its
// standard error.
CallOutcome classify_run(const RunFacts& facts, std::string_view stderr_text);

// The outcome of a Messages API answer outside 200-299, by its status and the error's type and
// message.
CallOutcome classify_api_status(std::int64_t status, std::string_view error_type, std::string_view message);

}  // namespace vellomar::agent
