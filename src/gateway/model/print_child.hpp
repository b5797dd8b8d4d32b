// The one print-mode `claude` child every streamed route runs: started and awaited on the event
// loop (a running child holds no thread), read line by line by the one stream reader, ended at
// once by a failure in its stream or by the gateway's stop, bounded by its time limits, and its
// end turned into the answer or the error with its outcome.
#pragma once

#include "core/subprocess.hpp"
#include "gateway/model/call_options.hpp"
#include "gateway/model/claude_reply.hpp"
#include "gateway/model/stream.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace vellomar::gateway::model {

// HARD_TIMEOUT, EXIT_WAIT_AFTER_OUTPUT, SILENCE_INTERVAL: call_options.hpp.
inline constexpr std::size_t STDERR_KEEP_BYTES = 2048;
inline constexpr std::size_t STDERR_TAIL_CHARS = 400;
// How much of the answer gathered so far a failed run's error quotes.
inline constexpr std::size_t STREAM_TAIL_CHARS = 120;
inline constexpr std::size_t STDERR_SUFFIX_BYTES = 500;

struct PrintChild {
    // The program with its arguments, variables, input and working folder; the run sets its
    // standard error, limits and stop.
    core::Command command;
    // Its time limits, and the gateway's stop, which ends the child at once.
    CallOptions options;
    // A chat reply answers with what it has when the time limit cuts it, and its errors carry the
    // stream's diagnostics; a dispatched turn answers only from a finished run, its errors in the
    // turn runner's words ("…partial output: 0 chars)", "Empty response from claude CLI").
    bool partial_answers = true;
    // Tool lines, and "still working" after each silence of the options' interval; empty: none.
    ProgressCallback progress;
    // The lightweight call's answer: as the program wrote it (untrimmed), given even by a run that
    // exited non-zero, its failures worded as that call's own ("claude CLI exited with …",
    // "Empty response from lightweight CLI call") and standard error never added to them.
    bool verbatim = false;
    // Every counted line of the stream appended to this owner-only file; none: not kept.
    std::optional<std::filesystem::path> debug_log;
    std::string_view log_target;
    // Given, receives the run's standard error as kept (its last 2048 bytes), for a caller whose
    // log shows it.
    std::string* stderr_out = nullptr;
};

// The answer (trimmed unless verbatim) with the usage and the run's own cost, or the error with
// its outcome.
boost::asio::awaitable<std::expected<ClaudeReply, ModelError>> run_print_child(PrintChild child);

// "1800", or "0.2" for a limit shorter than a whole second.
std::string seconds_text(std::chrono::milliseconds d);

}  // namespace vellomar::gateway::model
