// Ending the gateway that listens on its port: SIGTERM, a bounded wait, then SIGKILL. Only the
// processes that listen on the port are signalled, never a client merely connected to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace vellomar::cli::service {

// `lsof -ti :PORT -sTCP:LISTEN` (time-limited); when `lsof` cannot be started, the listening
// sockets of /proc/net/tcp and tcp6 matched against each process's open descriptors.
std::vector<std::int32_t> find_listening_pids(std::uint16_t port);
std::vector<std::int32_t> find_listening_pids_in_proc(std::uint16_t port);

struct StopTimings {
    std::chrono::milliseconds grace{5000};
    std::chrono::milliseconds poll{200};
    std::chrono::milliseconds after_kill{500};
};

// Prints each step on standard output (and processes that survive SIGKILL on standard error).
void stop_port_listeners(std::uint16_t port, const StopTimings& timings = {});

}  // namespace vellomar::cli::service
