// `vellomar run` and `vellomar gateway`: make sure an installation exists, resolve the listening
// address, port and static dashboard token, print the start banner and run the gateway in the
// foreground until SIGINT or SIGTERM.
#pragma once

#include "agent/claude_login.hpp"
#include "cli/cli.hpp"
#include "cli/command_result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vellomar::cli::commands {

inline constexpr std::uint16_t DEFAULT_GATEWAY_PORT = 18789;

// Decimal digits with an optional leading "+", 0 to 65535; unset or empty is the default port,
// anything else is not a port (nothing).
std::optional<std::uint16_t> parse_gateway_port(const std::optional<std::string>& text);

// The banner's line on the commands a person types next (`vellomar agent`, `vellomar doctor`),
// naming the running program by its path where `vellomar` on PATH is not it.
std::string terminal_commands_note(const std::filesystem::path& vellomar);

// The lines printed once the gateway listens: the addresses, and how the dashboard is protected
// and signed in to. `admin_created`: this start created the default administrator, so its
// password is the initial one without verifying it. `claude_login` reads the program's login when
// the warning needs it (empty: `claude auth status` is run).
std::string start_banner(const std::filesystem::path& home, const std::string& bind, std::uint16_t port,
                         bool has_static_token, bool admin_created = false,
                         const std::function<agent::ClaudeLogin()>& claude_login = {});

// The banner's lines naming the chat bots the start brought up, one per channel; a hint where
// their tokens go when there are none.
std::string bots_banner(const std::vector<std::string>& bots);

// `run` starts only over an existing installation unless --yes; `gateway` always onboards first
// when config.toml is missing.
CommandResult run_server(const Cli& cli);

}  // namespace vellomar::cli::commands
