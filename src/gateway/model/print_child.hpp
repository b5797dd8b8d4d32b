// The one print-mode `claude` child every streamed route runs: started and awaited on the event
// loop (a running child holds no thread), read line by line by the one stream reader, ended at
// once by a failure in its stream or by the gateway's stop, bounded by its time limits, and its
// end turned into the answer or the error with its outcome.
#pragma once

#include "agent/finished_run.hpp"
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
using agent::STDERR_KEEP_BYTES;
using agent::STDERR_TAIL_CHARS;
using agent::STREAM_TAIL_CHARS;
using agent::STDERR_SUFFIX_BYTES;

struct PrintChild {
    // The program with its arguments, variables, input and working folder; the run sets its
    // standard error, limits and stop.
    core::Command command;
    // Its time limits, and the gateway's stop, which ends the child at once.
    CallOptions options;
    // How its end is read: the route's row (agent::run_reading).
    agent::RunReading reading;
    // Tool lines, and "still working" after each silence of the options' interval; empty: none.
    ProgressCallback progress;
    // Every counted line of the stream appended to this owner-only file; none: not kept.
    std::optional<std::filesystem::path> debug_log;
    std::string_view log_target;
    // Given, receives the run's standard error as kept (its last 2048 bytes), for a caller whose
    // log shows it.
    std::string* stderr_out = nullptr;
};

// The run, and its end as the one reader reads it (agent/finished_run.hpp).
boost::asio::awaitable<std::expected<ClaudeReply, ModelError>> run_print_child(PrintChild child);

using agent::seconds_text;

}  // namespace vellomar::gateway::model
