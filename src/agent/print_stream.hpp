// The one print-mode `claude` child every streamed route runs, from its start to its end: started
// and awaited on the event loop (a running child holds no thread), read line by line by the one
// stream reader, ended at once by a failure in its stream or by its caller's stop, bounded by its
// time limits. What the end means (the answer, or the error in a route's words) is the route's:
// the gateway's print child (gateway/model/print_child.hpp) and the terminal chat.
#pragma once

#include "agent/progress.hpp"
#include "agent/stream_reader.hpp"
#include "core/subprocess.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

namespace vellomar::agent {

struct PrintStream {
    // The program with its arguments, variables, input and working folder; the run sets its
    // standard error to be kept (its capture limit stays the caller's), its limits and its stop.
    core::Command command;
    std::chrono::milliseconds hard_timeout{0};
    std::chrono::milliseconds exit_wait_after_output{0};
    // Ends the child at once.
    std::stop_token stop;
    // Tool lines, and "still working" after each silence of `silence_interval`; empty: none.
    ProgressCallback progress;
    std::chrono::milliseconds silence_interval{0};
    // Every event as it is read.
    StreamReader::EventObserver observe;
    // Every counted line of the stream appended to this owner-only file; none: not kept.
    std::optional<std::filesystem::path> debug_log;
};

struct PrintRun {
    core::Result<core::ProcessOutput> out;
    StreamReader reader;
    // The stream could not be read ("claude CLI read error: …"); the child was ended.
    std::optional<std::string> read_error;
};

boost::asio::awaitable<PrintRun> run_print_stream(PrintStream stream);

}  // namespace vellomar::agent
