// Child processes: an argument vector (never a shell), explicit environment edits, a working
// directory, standard streams piped, inherited or discarded, and a time limit after which the
// child's whole process group is killed. Used for `claude`, `git`, `python3`, `which` and probes.
// Children start through the child guard where one runs (core/subprocess_guard.hpp): there a
// killed child takes everything it started with it, in whatever group or session.
#pragma once

#include "core/error.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellomar::core {

struct Command {
    // Not an aggregate, so a temporary Command inside a co_await expression is safe under g++ 12.
    Command() = default;
    explicit Command(std::string program_) : program(std::move(program_)) {}

    enum class Input { Null, Inherit, Text, Descriptor };
    enum class Output { Capture, Inherit, Discard, Descriptor };

    // A name without "/" is looked up on PATH (the child's PATH when the edits set one).
    std::string program;
    std::vector<std::string> args;
    std::optional<std::filesystem::path> cwd;

    // The child's environment: the parent's (or, with clear_env, only the names in env_allow),
    // then env_remove, then env_set.
    bool clear_env = false;
    std::vector<std::string> env_allow;
    std::vector<std::string> env_remove;
    std::vector<std::pair<std::string, std::string>> env_set;

    Input stdin_mode = Input::Null;  // Null is /dev/null: the child sees end of input at once
    std::string stdin_text;
    Output stdout_mode = Output::Capture;
    Output stderr_mode = Output::Capture;
    // The descriptors a Descriptor stream is given (the caller keeps them open until the start).
    int input_fd = -1;
    int output_fd = -1;
    int error_fd = -1;

    // After this long the child's process group gets SIGKILL. Every wait on a child program in
    // Vellomar has one.
    std::optional<std::chrono::milliseconds> timeout;
    // A stop request (shutdown) kills the process group the same way.
    std::stop_token stop;
    // Once captured standard output has ended, the child has this long to exit and close its
    // standard error; then its process group is killed. A child that ends its output and lives on
    // (or leaves a grandchild holding a pipe) would otherwise hold the caller until the time limit.
    std::optional<std::chrono::milliseconds> exit_wait_after_output;
    // Each captured stream keeps at most this many bytes; the rest is still read, so a child that
    // writes without end neither fills memory nor stalls on a full pipe.
    std::optional<std::size_t> capture_limit;
    // A tighter limit for standard error alone (a diagnostic stream, never the result).
    std::optional<std::size_t> stderr_capture_limit;
    // Background work: its CPU priority this many steps (a nice increment) below the starting
    // thread's, so that a child somebody waits on runs first.
    int lower_priority_by = 0;

    Command& arg(std::string a) {
        args.push_back(std::move(a));
        return *this;
    }
    Command& set_env(std::string name, std::string value) {
        env_set.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    Command& remove_env(std::string name) {
        env_remove.push_back(std::move(name));
        return *this;
    }
    // Starts the child from an empty environment that keeps only these names of the parent's.
    Command& clear_env_except(std::vector<std::string> allow) {
        clear_env = true;
        env_allow = std::move(allow);
        return *this;
    }
    Command& input(std::string text) {
        stdin_mode = Input::Text;
        stdin_text = std::move(text);
        return *this;
    }
    Command& time_limit(std::chrono::milliseconds limit) {
        timeout = limit;
        return *this;
    }
};

struct ExitStatus {
    std::optional<int> code;    // set when the child exited
    std::optional<int> signal;  // set when a signal ended it
    bool timed_out = false;     // the time limit was reached and the group was killed
    bool cancelled = false;     // the stop token was triggered and the group was killed
    bool lingered = false;      // still running exit_wait_after_output after its output ended; killed

    bool success() const { return code == 0 && !timed_out && !cancelled && !lingered; }
    std::string describe() const;  // "exit code 1", "signal 9", "timed out after the limit"
};

struct ProcessOutput {
    ExitStatus status;
    std::string stdout_text;  // empty unless captured (and, when streaming, always empty)
    std::string stderr_text;
};

// Called with each complete line of standard output, without its "\n". A last line without a
// terminating newline is delivered at end of output.
using LineCallback = std::function<void(std::string_view line)>;

// The first regular, executable `<dir>/<program>` for the directories of a PATH value (an empty
// entry is the working directory).
std::optional<std::string> find_on_path(std::string_view program, std::string_view path);

// Builds a command for the program with no arguments set.
Command command_for(std::string program);
// The same command for use with async_run_process (core/subprocess_async.hpp). Nothing kills the
// child when the awaiting side goes away; the time limit still applies.
Command async_command_for(std::string program);

// Starts the child in a new process group and waits for it to end and for its captured output
// to reach end of file. Fails only when the child cannot be started.
Result<ProcessOutput> run_process(const Command& command);

// As run_process, with standard output handed to on_line line by line instead of collected.
Result<ProcessOutput> run_process_streaming(const Command& command, const LineCallback& on_line);

}  // namespace vellomar::core
