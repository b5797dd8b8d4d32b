// The end of a gateway route's print-mode run turned into the answer or the error.
#include "gateway/model/print_child.hpp"

#include "agent/print_stream.hpp"

#include "core/log.hpp"
#include "core/utf8.hpp"

#include <fmt/core.h>

namespace vellomar::gateway::model {

namespace asio = boost::asio;

using PrintResult = std::expected<ClaudeReply, ModelError>;

// Taking the child by value keeps its options and its reading alive in the coroutine until the run
// has been read. The log target and the error-text pointer are only borrowed, so a caller must
// keep both valid until this finishes.
asio::awaitable<PrintResult> run_print_child(PrintChild child) {
    auto run = co_await agent::run_print_stream({.command = std::move(child.command),
                                                 .hard_timeout = child.options.hard_timeout,
                                                 .exit_wait_after_output = child.options.exit_wait_after_output,
                                                 .stop = child.options.stop,
                                                 .progress = child.progress,
                                                 .silence_interval = child.options.silence_interval,
                                                 .observe = {},
                                                 .debug_log = child.debug_log});
    // The same limits and stop token go to the reader as to the run, so a timeout or a stop is
    // judged against the values the child ran under. That is why the options are copied above, not
    // moved.
    co_return agent::read_finished_run(run, child.reading,
                                       {.hard_timeout = child.options.hard_timeout,
                                        .exit_wait_after_output = child.options.exit_wait_after_output,
                                        .stop = child.options.stop,
                                        .log_target = child.log_target},
                                       child.stderr_out);
}

}  // namespace vellomar::gateway::model
