// The one reading of a finished print-mode run of `claude` (agent/print_stream.hpp), for every
// route that runs one (the gateway's print child, the terminal chat): the answer with its usage
// and cost, or the error with its outcome and what the run was billed. What varies is the route's
// row (agent/claude_args.hpp RunReading): whether a run cut short answers with what it had, and
// whether the answer is the program's text as it stands.
#pragma once

#include "agent/account_walk.hpp"
#include "agent/claude_args.hpp"
#include "agent/print_stream.hpp"

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>

namespace vellomar::agent {

inline constexpr std::size_t STDERR_KEEP_BYTES = 2048;
inline constexpr std::size_t STDERR_TAIL_CHARS = 400;
// How much of the answer gathered so far a failed run's error quotes.
inline constexpr std::size_t STREAM_TAIL_CHARS = 120;
inline constexpr std::size_t STDERR_SUFFIX_BYTES = 500;

// The bounds the run was held to, for the words of its end.
struct RunBounds {
    std::chrono::milliseconds hard_timeout{0};
    std::chrono::milliseconds exit_wait_after_output{0};
    // The caller's stop: a run it ended is stopped, nobody's fault.
    std::stop_token stop;
    std::string_view log_target = "vellomar_agent::finished_run";
};

// The answer (trimmed unless verbatim) with the usage and the run's own cost, or the error with
// its outcome and, for a run the service answered, what it was billed. `stderr_out`, given,
// receives standard error as kept (its last STDERR_KEEP_BYTES bytes).
ModelResult read_finished_run(const PrintRun& run, const RunReading& rules, const RunBounds& bounds, std::string* stderr_out = nullptr);

// "1800", or "0.2" for a limit shorter than a whole second.
std::string seconds_text(std::chrono::milliseconds d);

}  // namespace vellomar::agent
