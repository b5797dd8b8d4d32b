// One model turn of a chat reply through `claude`: a fresh print-mode child read line by line
// with progress lines and time limits, the same over the rotated model accounts, the terminal
// route (a pooled interactive session for OAuth accounts, a one-shot run in a pseudo-terminal
// otherwise), the Haiku-only call of background jobs, the lightweight one-question call, and
// the Python SDK fallback. Every call gives the reply text or an error text whose words
// classify_cli_failure reads.
#pragma once

#include "agent/account_rotator.hpp"
#include "core/agent_config/capabilities_config.hpp"
#include "gateway/model/history.hpp"
#include "gateway/model/stream.hpp"
#include "gateway/model/model_context.hpp"
#include "gateway/model/print_child.hpp"
#include "gateway/model/print_route.hpp"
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

inline constexpr std::chrono::seconds REPLY_HARD_TIMEOUT{1800};
// SILENCE_INTERVAL (90 s), EXIT_WAIT_AFTER_OUTPUT (10 s): print_child.hpp.
// The kernel's limit on one argument (MAX_ARG_STRLEN), terminating NUL included.
inline constexpr std::size_t MAX_ARGUMENT_BYTES = 131072;
inline constexpr std::string_view LIGHTWEIGHT_MODEL = "claude-haiku-4-5";

// What a run tells the rotation loop that started it, and what the loop tells the run: the
// account it runs under (the ledger names it), the model's usage and the run's own cost.
struct RunReport {
    std::string account_id;
    std::optional<TokenUsage> usage;
    std::optional<double> cost_usd;
};

// What the calls reach outside themselves; each has the real default, tests replace them.
struct ReplyRunOptions {
    agent::ClaudeLocator locate_claude;  // empty: core::which_claude
    std::chrono::milliseconds hard_timeout = REPLY_HARD_TIMEOUT;
    std::chrono::milliseconds silence_interval = SILENCE_INTERVAL;
    std::chrono::milliseconds exit_wait_after_output = EXIT_WAIT_AFTER_OUTPUT;
    std::filesystem::path temp_dir;                     // system-prompt files; empty: the system's
    std::function<std::filesystem::path()> vellomar_bin;  // empty: core::resolve_vellomar_bin
    // What the process's model calls share (a turn runner's context is one): the account
    // rotator, the cost store the replies are booked in and the PTY runtime of the pooled route.
    // Without one a reply runs unrotated (with a warning) and books no cost, and the pooled route
    // answers with an error.
    model::ModelContext* runner = nullptr;
    // Shared with the rotation loop: the run reads its account and sets the usage and cost it
    // read, so the loop charges the account from what the model counted rather than from the
    // text's length.
    std::shared_ptr<RunReport> run_seen;
    // Who a run is booked under in the ledger when it has no turn (the turn's agent otherwise),
    // and the route it is booked as; empty: the call's own ("chat_reply", "lightweight",
    // "evolution").
    std::string agent_id;
    std::string route;
    // Background work (learning after a reply) is handed the gateway's stop: a stop request ends
    // its child at once, so the gateway's stop never waits out a model call nobody awaits.
    std::stop_token stop;
};

// A plain-text result for callers below the model library, which know no outcomes.
boost::asio::awaitable<std::expected<std::string, std::string>> text_only(boost::asio::awaitable<TextResult> call);

// One fresh `claude` child. `ctx` carries the turn's session, turn, reply channel and agent id.
boost::asio::awaitable<TextResult> spawn_claude_cli_with_env(
    std::optional<std::filesystem::path> agent_dir, std::optional<std::string> resume_session, std::string prompt,
    std::string model, std::string system_prompt, std::filesystem::path home, ProgressCallback progress,
    std::optional<core::CapabilitiesConfig> caps, EnvMap extra_env, TurnContext ctx = {}, ReplyRunOptions options = {});

// The unrotated run: no account environment.
boost::asio::awaitable<TextResult> call_claude_cli(std::string prompt, std::string model, std::string system_prompt,
                                                   std::filesystem::path home, std::optional<std::filesystem::path> agent_dir,
                                                   ProgressCallback progress, std::optional<core::CapabilitiesConfig> caps,
                                                   TurnContext ctx = {}, ReplyRunOptions options = {});

// One attempt under one account's environment (its own copy).
using AttemptFn = std::function<boost::asio::awaitable<TextResult>(EnvMap env)>;

// At most one attempt per configured account (at least one), never an account this call has
// already tried, each outcome reported to the rotator and a success charged as the turn runner
// charges it (from `run_seen` when the attempt set it); "All accounts exhausted. Last error: {}"
// when none succeeded.
boost::asio::awaitable<TextResult> rotate_cli_spawn(std::shared_ptr<agent::AccountRotator> rotator, std::size_t prompt_bytes,
                                                    AttemptFn attempt, std::shared_ptr<RunReport> run_seen = nullptr);

boost::asio::awaitable<TextResult> call_claude_cli_rotated(
    std::optional<std::filesystem::path> agent_dir, std::optional<std::string> session_id, std::string prompt, std::string model,
    std::string system_prompt, std::filesystem::path home, std::vector<ConversationTurn> history, ProgressCallback progress,
    std::optional<core::CapabilitiesConfig> caps, TurnContext ctx = {}, ReplyRunOptions options = {});

// Background jobs: only "claude-haiku-4-5" and "claude-haiku-4-5-20250307" are admitted.
boost::asio::awaitable<TextResult> call_claude_cli_public(std::string prompt, std::string model, std::string system_prompt,
                                                          std::filesystem::path home, ReplyRunOptions options = {});

// One question, one answer: no tools, no session, no system prompt; 1800 s at most.
boost::asio::awaitable<TextResult> call_claude_cli_lightweight(std::string prompt, std::string model, std::filesystem::path home,
                                                               ReplyRunOptions options = {});

// One `claude -p` run inside a pseudo-terminal, read whole when it closes the terminal. The
// progress callback is never called.
boost::asio::awaitable<TextResult> spawn_claude_cli_pty_with_env(
    std::optional<std::filesystem::path> agent_dir, std::optional<std::string> resume_session, std::string prompt,
    std::string model, std::string system_prompt, std::filesystem::path home, ProgressCallback progress,
    std::optional<core::CapabilitiesConfig> caps, EnvMap account_env, TurnContext ctx = {}, ReplyRunOptions options = {});

// OAuth accounts go to the pooled interactive session of (agent, account, model, chat); API-key
// accounts and no account to the one-shot terminal run. `prompt` carries the conversation so far;
// `new_message`, when given, is the message alone, which is all a live pooled session that already
// holds the conversation is sent.
boost::asio::awaitable<TextResult> invoke_pty_branch(std::string prompt, std::string model, std::string system_prompt,
                                                     std::filesystem::path home, EnvMap account_env,
                                                     std::optional<std::filesystem::path> agent_dir, ProgressCallback progress,
                                                     std::optional<core::CapabilitiesConfig> caps, TurnContext ctx = {},
                                                     ReplyRunOptions options = {},
                                                     std::optional<std::string> new_message = std::nullopt);

boost::asio::awaitable<TextResult> call_claude_cli_pty_rotated(
    std::optional<std::filesystem::path> agent_dir, std::optional<std::string> session_id, std::string prompt, std::string model,
    std::string system_prompt, std::filesystem::path home, std::vector<ConversationTurn> history, ProgressCallback progress,
    std::optional<core::CapabilitiesConfig> caps, TurnContext ctx = {}, ReplyRunOptions options = {});

}  // namespace vellomar::gateway::model
