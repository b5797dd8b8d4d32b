// One model turn of the terminal chat, carried out by `claude` in print mode with streamed JSON
// output: the account comes from the rotator, the run is the one print child over the one stream
// reader (agent/print_stream.hpp), awaited on an event loop, tool activity is shown live as status
// lines, the final answer and the token usage are collected, the outcome is reported to the
// rotator, and a failed run moves on to the next account. The interactive session calls it for
// every line typed.
#pragma once

#include "agent/account_rotator.hpp"
#include "agent/call_outcome.hpp"
#include "agent/stream_reader.hpp"
#include "core/agent_config/capabilities_config.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::agent {

// Not renewed by output: a run that streams forever is still cut here, keeping what it said.
inline constexpr std::chrono::seconds HARD_TIMEOUT{1800};
// A run whose output has ended but which does not exit is killed after this.
inline constexpr std::chrono::seconds EXIT_WAIT_AFTER_OUTPUT{10};

// The doctor's words: `make run` and `make install` install the program, never globally.
inline constexpr std::string_view CLAUDE_NOT_FOUND =
    "Claude CLI not found (searched PATH, then the usual install places). `make install` or `make run` in Vellomar's source "
    "folder installs Claude Code into ~/.local/share/vellomar/claude";
inline constexpr std::string_view NO_ACCOUNTS =
    "No accounts available. Run `vellomar onboard` or set ANTHROPIC_API_KEY";

struct RunSuccess;

// What a run reported it was billed: the account is charged and the ledger books by these.
struct RunBill {
    std::optional<double> cost_usd;
    std::optional<TokenUsage> usage;
};

// Receives the live status text (tool lines, retries, line clearing) meant for standard error.
using StatusSink = std::function<void(std::string_view)>;
// Receives each text block of the answer as the stream delivers it.
using TextSink = std::function<void(std::string_view)>;

struct StreamingOptions {
    ClaudeLocator locate_claude;  // empty: core::which_claude
    std::chrono::milliseconds hard_timeout = HARD_TIMEOUT;
    std::chrono::milliseconds exit_wait_after_output = EXIT_WAIT_AFTER_OUTPUT;
    StatusSink status;               // empty: standard error, flushed
    std::filesystem::path temp_dir;  // for the system-prompt file; empty: the system's
    std::stop_token stop;            // a stop request kills the child
    // Each text block of the answer as the stream delivers it, for a reader who should not wait
    // for the whole turn. Empty: nothing is passed on.
    TextSink text;
    // Told once of every run the service billed, with the account it ran under, so the caller
    // can book it in the ledger of model runs: an answer, and a failed run that reports a cost
    // (an empty answer the program asked for again, a run cut at its turn limit). Empty: nobody
    // is told.
    std::function<void(const RunBill&, const AccountEnv&)> billed;
};

// What the live view of one run remembers: the tool of its last status line.
struct StreamView {
    std::optional<std::string> last_tool;
};

struct RunSuccess {
    std::string answer;
    // What the run reported of itself: the account is charged and the ledger books by these.
    std::optional<double> cost_usd;
    std::optional<TokenUsage> usage;
};

struct RunFailure {
    std::string text;
    // Nothing the account did: the run could not be prepared here, or it was stopped.
    bool local = false;
    CallOutcome outcome = CallOutcome::Unknown;
    // What the failed run reported of its cost, when it ran at all.
    RunBill bill;
    // The service's own wait on a rate limit.
    std::optional<std::chrono::milliseconds> retry_after;
};

// "Reading", "Editing", ... for the tool status line; "Using tool" for tools it does not know.
std::string_view tool_label(std::string_view tool_name);

// Draws one stream event: a status line per tool used (a repeated tool without detail once), and
// each text block of an assistant message that is not an API error to `text`.
void show_stream_event(const nlohmann::json& event, StreamView& view, const StatusSink& status, const TextSink& text);

// One run of `claude` under the given account, awaited on the caller's event loop: the attempt
// the loop below makes for each account. The system prompt travels in an owner-only temporary
// file and the message on standard input, neither in the argument vector.
boost::asio::awaitable<std::expected<RunSuccess, RunFailure>> call_claude_streaming(std::string system_prompt, std::string message,
                                                                                   std::string model, core::CapabilitiesConfig caps,
                                                                                   AccountEnv account, StreamingOptions options = {});

// The terminal chat's turn: at most one attempt per account, each reported to the rotator by its
// outcome (an answer charged by account_charge, as every route is), on an event loop of its own. The error is "All accounts exhausted. Last error: {}".
// Blocking.
std::expected<std::string, ModelError> call_with_streaming(std::string_view system_prompt, std::string_view message,
                                                            std::string_view model, AccountRotator& rotator,
                                                            const core::CapabilitiesConfig& caps,
                                                            const StreamingOptions& options = {});

}  // namespace vellomar::agent
