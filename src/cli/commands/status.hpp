// `vellomar status`: a short summary of the installation (home, configuration, agents, Docker).
#pragma once

#include "cli/cli.hpp"
#include "cli/command_result.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vellomar::cli::commands {

// Only reads, but for a gateway record that no longer names the home's gateway, which it
// removes; always succeeds.
CommandResult status(const Cli& cli);

// What a running gateway leaves for `vellomar status` (<home>/gateway.json, owner-only): its
// process, the address it serves and the bots it started. Written once it is ready and again as
// its bots start; removed when it stops. One left by a gateway that died is told apart by the
// home's lock (core/home_lock.hpp), the program of its process and its /health.
void record_running_gateway(const std::filesystem::path& home, const std::string& bind, std::uint16_t port,
                            const std::vector<std::string>& bots);
void forget_running_gateway(const std::filesystem::path& home);

}  // namespace vellomar::cli::commands
