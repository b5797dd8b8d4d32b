// Every gateway model call's accounts: the process's rotator, the one account walk over it
// (agent/account_walk.hpp: one attempt per configured account until one answers, each failure
// classified and reported to the rotator, a success charged from the usage the model reported),
// or one attempt under the ambient login where there is no account; every answer booked in the
// ledger. Callers word their own log lines from what the walk tells them.
#pragma once

#include "agent/account_walk.hpp"
#include "agent/account_rotator.hpp"
#include "agent/claude_args.hpp"
#include "gateway/model/claude_reply.hpp"
#include "stores/cost_telemetry.hpp"
#include "gateway/model/turn_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vellomar::gateway::model {

// One attempt under one account (its `attempt`-th of this call): the reply with its usage and
// cost.
using AttemptResult = ModelResult;
using agent::AccountAttempt;

// What an answered call is booked under in the ledger: the agent (none: the account is still
// charged, the ledger is not written), the model, the kind of request and the route's row.
struct Booking {
    std::string agent_id;
    std::string model;
    stores::RequestType type = stores::RequestType::Chat;
    agent::ClaudeRoute route = agent::ClaudeRoute::ChatReply;
    // The route's name in the ledger when the caller books it apart ("after_reply"); empty: the
    // row's.
    std::string booked_as;
    // The prompt's size, for the charge of a run that reported neither usage nor cost.
    std::size_t prompt_bytes = 0;
};

// What the loop tells its caller; each may be empty.
// The walk's (before, failed; `unanswered` and `answered` are the booking's), and what the
// look-up tells.
struct RotationNotices : agent::WalkNotices {
    // The rotator could not be had: true runs the call once under the ambient login; empty or
    // false ends it with that error.
    std::function<bool(const std::string& error)> unavailable;
    // No account is configured: an error ends the call; empty or none runs it once under the
    // ambient login.
    std::function<std::optional<ModelError>()> without_accounts;
};

struct ModelContext;

// One ledger row for a run the user paid for, under the booking's agent, model and route and the
// account it ran on (empty: the ambient login or key); nothing without a usage or cost, an
// agent, or a ledger. A run's own cost stands; the usage is priced by the ledger otherwise.
// Blocking: async callers use the blocking pool.
void book_run(ModelContext* context, const Booking& booking, const std::optional<core::TokenUsage>& usage,
              const std::optional<double>& cost_usd, const std::string& account_id);

// One attempt's bill, booked once under the account it ran on: an answer's, or a failed run's
// that was billed, which the error then no longer carries (nothing further up books it again).
// For a call that runs outside the walk; the walk books its own attempts.
boost::asio::awaitable<void> book_attempt(ModelContext* context, const Booking& booking, ModelResult& result, const std::string& account_id);

// At most max(1, accounts) attempts; "All accounts exhausted. Last error: {}" when none answered.
// An outcome that is not the account's doing (an overloaded service, a stop, a refusal for
// running as root) ends the loop at once: every other account would fail the same way. The
// answer is booked in the context's ledger under the account that gave it and charged to it,
// once; a failed attempt that was billed is booked too.
boost::asio::awaitable<AttemptResult> rotate_accounts(ModelContext* context, agent::AccountRotator& rotator, Booking booking,
                                                      AccountAttempt attempt, RotationNotices notices = {});

// Every route's look-up of the installation's accounts: the process's rotator for `home` (none
// without a context), then the loop over its accounts, or one attempt under the ambient login
// (an empty account, attempt 0) as the notices decide when there is no rotator or no account;
// that attempt's answer is booked too, under no account.
boost::asio::awaitable<AttemptResult> call_over_accounts(ModelContext* context, std::filesystem::path home, Booking booking,
                                                         AccountAttempt attempt, RotationNotices notices = {});

// One attempt signed with an API key (an account's, or the installation's).
using KeyAttempt = std::function<boost::asio::awaitable<ModelResult>(std::string key)>;

// The walk of a route that signs its requests with an API key (the Messages API, the SDK module,
// the container sandbox): each API-key account's key in turn (a login is passed over: it cannot
// sign such a request), then the installation's key (`get_api_key`) when the walk had no API-key
// account to offer, or each it offered was refused for its key (a rate limit, no credit, a bad
// key), and that key is none of theirs
// (a resting account is not asked again under another name). `no_key` is the answer when there
// is no key at all to try. The installation key's answer is booked under no account.
boost::asio::awaitable<AttemptResult> call_over_key_accounts(ModelContext* context, std::filesystem::path home, Booking booking,
                                                             KeyAttempt attempt, ModelError no_key, RotationNotices notices = {});

// Whether that walk has a key to offer at all: a configured API-key account's, or the
// installation's. A route that must set things up before its first request (a desktop to start)
// asks this first, instead of learning it from `no_key` afterwards.
boost::asio::awaitable<bool> has_key_to_offer(ModelContext* context, std::filesystem::path home);

}  // namespace vellomar::gateway::model
