// The one maker of a `claude` command, for every route that runs the program: where it is, its
// working folder (the caller's, the agent's, or a scratch folder of its own), the agent's file
// guard where the route's row requires it (the one place it is installed), its arguments from the
// route's row of the argument table, the system prompt in an owner-only file, the prompt on
// standard input, and the child's whole environment: the gateway's without CLAUDECODE and the
// emptied names, then the account's (or, on a route that takes it, the installation's key), the
// turn's, the thinking budget of the row and the bound on the program's own retries. The print
// child, the terminal's one-shot run, the terminal chat, the proactive check and the pooled
// session each start what it makes; the container sandbox takes its arguments.
#pragma once

#include "agent/account_rotator.hpp"
#include "agent/call_outcome.hpp"
#include "agent/claude_args.hpp"
#include "agent/prompt_file.hpp"
#include "core/fs.hpp"
#include "core/subprocess.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellomar::agent {

// How many times the program itself retries a request that failed (its default is ten, about
// three minutes of back-off when the connection drops): a few, so a service that cannot be reached
// ends the run within seconds. A value in the gateway's own environment is the user's and stays.
inline constexpr std::string_view PROGRAM_MAX_RETRIES = "2";

// What turns off the title the interactive program asks the model for after every turn
// (RouteChild::session_titles). Set to 1 unless the gateway's own environment sets it.
inline constexpr std::string_view SESSION_TITLES_OFF = "CLAUDE_CODE_DISABLE_TERMINAL_TITLE";

struct ClaudeCommandRequest {
    ClaudeRoute route = ClaudeRoute::ChatReply;
    // What varies within the route (model, turn limit, tools denied, MCP servers, bare, a message
    // of our own); the maker adds the prompt file.
    ClaudeArgsRequest args;
    // Into an owner-only file; empty: none.
    std::string system_prompt;
    // On standard input; with a message of our own in `args` the input is the null device.
    std::string prompt;
    // The agent's folder: on a route whose row requires it, its file guard is installed before
    // anything runs (no guard, no run). The working folder is `work_dir` when given (a worktree),
    // else the agent's folder, else the caller's own.
    std::optional<std::filesystem::path> agent_dir;
    std::optional<std::filesystem::path> work_dir;
    // The account the walk chose (an empty value removes the variable); empty: no account.
    std::map<std::string, std::string> account_env;
    // The installation's API key, asked for on a route that takes it when no account is given.
    std::function<std::optional<std::string>()> installation_key;
    // The turn's variables (delegation, reply channel, turn and session), set after the account's.
    std::vector<std::pair<std::string, std::string>> turn_env;
    ClaudeLocator locate;                                 // empty: core::which_claude
    std::filesystem::path temp_dir;                       // prompt files and scratch folders; empty: the system's
    std::function<std::filesystem::path()> vellomar_bin;  // the file guard's program; empty: core::resolve_vellomar_bin
};

struct ClaudeCommand {
    std::string program;
    std::vector<std::string> args;
    std::optional<std::filesystem::path> cwd;
    // A value sets the variable, an empty one removes it; CLAUDECODE is removed first, always.
    std::map<std::string, std::string> env;
    // Standard input; none: the null device.
    std::optional<std::string> input;
    // Kept until the child has exited.
    std::optional<PromptFile> prompt_file;
    std::optional<core::PrivateFolder> scratch;

    // The child's whole environment: this process's without CLAUDECODE and the names `env`
    // empties, with `env`'s values set. Every route's child starts from exactly this.
    std::map<std::string, std::string> child_environment() const;

    // The command the print routes start (core/subprocess.hpp); the owners stay here.
    core::Command print_command() const;
};

// "Claude CLI not found" when there is no program; "claude CLI spawn error: …" (Transport) when
// the file guard, the prompt file or the scratch folder cannot be made. Blocking.
std::expected<ClaudeCommand, ModelError> make_claude_command(const ClaudeCommandRequest& request);

inline constexpr std::string_view CLAUDE_CLI_NOT_FOUND = "Claude CLI not found";

}  // namespace vellomar::agent
