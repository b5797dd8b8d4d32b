// The command-line grammar: turns the process's arguments into Cli. Help, version and usage
// errors come back as the text to print and the exit status, so start-up decides when to end.
#pragma once

#include "cli/cli.hpp"

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::cli {

// Parsing ended without a command to run: print `out` to standard output and `err` to standard
// error, then exit with `status` (0 for help and version, 2 for usage errors).
struct ParseExit {
    int status = 0;
    std::string out;
    std::string err;
};

// `args` are the arguments after the program name.
std::expected<Cli, ParseExit> parse_cli(std::span<const std::string_view> args);

// Every command path the grammar accepts ("agent", "agent list", ..., "version").
std::vector<std::string> command_paths();

}  // namespace vellomar::cli
