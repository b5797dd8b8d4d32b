// What the two waits for a child share, the blocking one (core/subprocess.cpp) and the one on
// the event loop (core/subprocess_async.cpp): starting it and reading its pipes.
// Only those two files include this.
#pragma once

#include "core/subprocess.hpp"
#include "core/subprocess_guard.hpp"
#include "core/unique_fd.hpp"

#include <csignal>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace vellomar::core::detail {

inline constexpr size_t READ_CHUNK = 64 * 1024;

void set_nonblocking(int fd);

// The started child: through the child guard where one runs (core/subprocess_guard.hpp). Its
// exit_fd() becomes readable when it exits; kill() kills its group.
using Child = child_guard::StartedChild;

// Writing text to a child that stopped reading raises SIGPIPE; the thread blocks it for the run
// and swallows one that it caused, so the process never dies of it.
class SigpipeBlock {
public:
    SigpipeBlock();
    ~SigpipeBlock();
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    sigset_t old_;
    bool was_pending_ = false;
};

// Collects (up to a limit) or splits into lines what a child writes on one pipe.
struct Reader {
    UniqueFd fd;
    std::string* sink = nullptr;                  // collected text, or
    std::size_t sink_limit = std::string::npos;   // (bytes beyond it are dropped)
    const LineCallback* on_line = nullptr;        // line by line
    std::string partial;

    void deliver(std::string_view data);
    // Hands on a last line without its newline and closes the pipe.
    void finish();
    // Reads what is available without blocking; closes on end of file or error.
    void pump();
};

// A started child and this side's ends of the pipes the command asked for.
struct Spawned {
    Child child;
    UniqueFd input;   // the child's standard input, when it is fed text
    UniqueFd output;  // its captured standard output
    UniqueFd errors;  // its captured standard error
};

// Starts the child in a new process group with its streams set up; fails only when it cannot
// be started.
Result<Spawned> spawn_child(const Command& c);

}  // namespace vellomar::core::detail
