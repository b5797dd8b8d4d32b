// Child processes for coroutines: run_process waited for on the blocking pool. Kept apart from
// core/subprocess.hpp so that files that only start children do not parse Asio.
#pragma once

#include "core/error.hpp"
#include "core/subprocess.hpp"

#include <boost/asio/awaitable.hpp>

namespace vellomar::core {

// run_process on the blocking pool; the caller resumes on its own executor.
boost::asio::awaitable<Result<ProcessOutput>> async_run_process(Command command);

}  // namespace vellomar::core
