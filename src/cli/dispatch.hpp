// The dispatcher: runs the routine of the one command on the command line. Routines are looked
// up by command path ("agent list", "version") in the table of dispatch.cpp; a subsystem that
// lands replaces its own lines there.
#pragma once

#include "cli/cli.hpp"
#include "core/error.hpp"

#include <expected>
#include <optional>
#include <string>

namespace vellomar::cli {

// How a command failed. Start-up prints "Error: {message}" and exits 1; a command that already
// printed its own message (a refusal, a hook's block) asks for a bare exit status instead.
class CommandError {
public:
    CommandError(std::string message) : message_(std::move(message)) {}
    CommandError(const core::Error& error) : message_(error.to_string()) {}

    static CommandError exit_quietly(int status) { return CommandError(std::nullopt, status); }

    const std::optional<std::string>& message() const { return message_; }
    int exit_status() const { return status_; }

private:
    CommandError(std::optional<std::string> message, int status) : message_(std::move(message)), status_(status) {}

    std::optional<std::string> message_;
    int status_ = 1;
};

using CommandResult = std::expected<void, CommandError>;

// A command routine. It runs on the main thread; one that needs the runtime takes it from
// cli::runtime() (cli/runtime.hpp) and blocks on its work there.
using Handler = CommandResult (*)(const Cli& cli);

// Selects the routine of cli.command and returns its result unchanged.
CommandResult run(const Cli& cli);

// The routine registered for a command path, or nothing when the table has no such path.
std::optional<Handler> handler_for(std::string_view command_path);

}  // namespace vellomar::cli
