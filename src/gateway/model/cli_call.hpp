// One model turn of a chat reply through `claude`: a fresh print-mode child read line by line
// with progress lines and time limits, the same over the rotated model accounts, the terminal
// route (a pooled interactive session for OAuth accounts, a one-shot run in a pseudo-terminal
// otherwise), the Haiku-only call of background jobs, the lightweight one-question call, and
// the Python SDK fallback. Every route gives the account walk its reply (usage and cost
// included) or its typed error; the walk books and charges it.
#pragma once

#include "agent/account_rotator.hpp"
#include "core/agent_config/capabilities_config.hpp"
#include "gateway/model/history.hpp"
#include "gateway/model/stream.hpp"
#include "gateway/model/model_context.hpp"
#include "gateway/model/call_options.hpp"
#include "gateway/model/model_request.hpp"
#include "gateway/model/print_child.hpp"
#include "gateway/model/print_route.hpp"
#include "gateway/model/claude_reply.hpp"
#include "gateway/model/turn_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::gateway::model {

using EnvMap = std::map<std::string, std::string>;

// The kernel's limit on one argument (MAX_ARG_STRLEN), terminating NUL included.
inline constexpr std::size_t MAX_ARGUMENT_BYTES = 131072;
inline constexpr std::string_view LIGHTWEIGHT_MODEL = "claude-haiku-4-5";

// A plain-text result for callers below the model library, which know no outcomes.
boost::asio::awaitable<std::expected<std::string, std::string>> text_only(boost::asio::awaitable<TextResult> call);

// One fresh `claude` child under the request's account. `request.ctx` carries the turn's
// session, turn, reply channel and agent id.
boost::asio::awaitable<ModelResult> spawn_claude_cli_with_env(ModelRequest request);

// One attempt under one account's environment (its own copy).
using AttemptFn = std::function<boost::asio::awaitable<ModelResult>(EnvMap env)>;

// The reply routes' look-up of the accounts: `attempt` under each in turn, or once under the
// ambient login when there are none or no rotator (then `unavailable_log` is logged); the
// answer, with its usage and cost, is booked under the turn's agent and the request's route.
boost::asio::awaitable<ModelResult> reply_over_accounts(ModelRequest& request, std::size_t prompt_bytes, std::string_view unavailable_log,
                                                       AttemptFn attempt);

// The fresh child over the rotated accounts, the request's history ahead of its prompt; without
// accounts (or a rotator) one unrotated run.
boost::asio::awaitable<ModelResult> call_claude_cli_rotated(ModelRequest request);

// Background jobs: only "claude-haiku-4-5" and "claude-haiku-4-5-20250307" are admitted.
boost::asio::awaitable<TextResult> call_claude_cli_public(std::string prompt, std::string model, std::string system_prompt,
                                                          std::filesystem::path home, CallOptions options = {});

// One question, one answer: the request's prompt and model on the lightweight row (no tools, no
// session, no system prompt of the program's); 1800 s at most.
boost::asio::awaitable<TextResult> call_claude_cli_lightweight(ModelRequest request);

// Who the Accounts page's Test is booked under in the ledger: no agent asked it, and the Usage
// page shows it beside the agents as the installation's spend.
inline constexpr std::string_view ACCOUNTS_TEST_AGENT = "dashboard";

// The Accounts page's Test: one small question on the lightweight row under this account alone,
// whatever its state, its outcome reported to the rotator as any run's is (a pass charged, a
// rate limit cooling it down), its bill booked once (route "accounts_test"). The answer, or the
// failure ("Account not found: {}" for an id the rotator does not hold).
boost::asio::awaitable<TextResult> test_account(ModelContext& context, std::filesystem::path home, std::string account_id,
                                                CallOptions options = {});

// One `claude -p` run inside a pseudo-terminal, read whole when it closes the terminal. The
// request's progress callback is never called.
boost::asio::awaitable<ModelResult> spawn_claude_cli_pty_with_env(ModelRequest request);

// OAuth accounts go to the pooled interactive session of (agent, account, model, chat, and a
// dispatched turn's variables); API-key accounts and no account to the one-shot terminal run.
// The request's prompt carries the conversation so far; `new_message`, when given, is the
// message alone, which is all a live pooled session that already holds the conversation is sent.
// Its `pooled_prompt` splits the system prompt between the session and the message.
boost::asio::awaitable<ModelResult> invoke_pty_branch(ModelRequest request, std::optional<std::string> new_message = std::nullopt);

boost::asio::awaitable<ModelResult> call_claude_cli_pty_rotated(ModelRequest request);

}  // namespace vellomar::gateway::model
