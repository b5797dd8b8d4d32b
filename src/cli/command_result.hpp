// What a command routine returns, and the one convention that turns it into output and an exit
// status: a failure prints "Error: {message}" on standard error and exits 1; a refusal (the
// command will not do what was asked: wrong usage, a missing safety switch) prints the same and
// exits 2; a command that already printed its own text (a hook's verdict) asks for a bare status.
// Commands return one of these and leave printing "Error:" and choosing the status to start-up.
#pragma once

#include "core/error.hpp"

#include <cstdio>
#include <expected>
#include <optional>
#include <string>

namespace vellomar::cli {

inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_REFUSED = 2;

class CommandError {
public:
    // A failure, exit status 1.
    CommandError(std::string message) : message_(std::move(message)) {}
    CommandError(const core::Error& error) : message_(error.to_string()) {}

    // A refusal, exit status 2.
    static CommandError refusal(std::string message) { return CommandError(std::move(message), EXIT_REFUSED); }
    // Nothing more to print.
    static CommandError exit_quietly(int status) { return CommandError(std::nullopt, status); }

    const std::optional<std::string>& message() const { return message_; }
    int exit_status() const { return status_; }

private:
    CommandError(std::optional<std::string> message, int status) : message_(std::move(message)), status_(status) {}

    std::optional<std::string> message_;
    int status_ = EXIT_FAILED;
};

// A core::Result<void> converts to it directly (`return run_onboarding(...);`), and so does a
// `core::fail(...)`.
using CommandResult = std::expected<void, CommandError>;

// Prints what the result asks for on `err` and gives the process's exit status (0 on success).
int report(const CommandResult& result, std::FILE* err = stderr);

}  // namespace vellomar::cli
