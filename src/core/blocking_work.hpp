// Whether blocking-pool work is still on its way back: its result is posted to the executor it
// came from, so an io_context that such work may post to must outlive it (or be kept).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace vellomar::core {

// Jobs on the blocking pool whose result has not been handed back yet.
long blocking_work_in_flight();

// Keeps an io_context that blocking work may still post to (a destroyed runtime's, a stopped
// server's connection loops) for the rest of the process instead of freeing it.
void abandon_io_context(std::unique_ptr<boost::asio::io_context> io);

// Runs job(0) .. job(count - 1) on the blocking pool (the start pool when called from one of its
// threads: post_beside), at most `width` at a time, and returns when every one has ended. For blocking callers (a blocking-pool job, a command), never an io thread.
// A job that throws does not stop the others; the first exception is rethrown here.
void run_in_parallel(std::size_t count, std::size_t width, const std::function<void(std::size_t)>& job);

}  // namespace vellomar::core
