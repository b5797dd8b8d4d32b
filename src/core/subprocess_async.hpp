// Child processes for coroutines, awaited on the caller's event loop: the child's exit, its
// pipes and its limits are events on a strand, so a running child holds no thread (a turn waits
// for `claude` for minutes). Kept apart from core/subprocess.hpp so that files that only start
// children do not parse Asio.
#pragma once

#include "core/error.hpp"
#include "core/subprocess.hpp"

#include <boost/asio/awaitable.hpp>

namespace vellomar::core {

// As run_process, without blocking a thread; the caller resumes on its own executor.
boost::asio::awaitable<Result<ProcessOutput>> async_run_process(Command command);

// As run_process_streaming. `on_line` runs on the event loop, one line after another: it must not
// block. An exception it throws kills the child's group and is rethrown to the caller once the
// child is reaped.
boost::asio::awaitable<Result<ProcessOutput>> async_run_process_streaming(Command command, LineCallback on_line);

}  // namespace vellomar::core
