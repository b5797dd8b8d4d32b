// One agent turn of `claude` in a fresh one-shot container (container/one_shot.hpp): the agent's
// directory read-only at /agent, the system prompt and the turn's prompt as read-only files
// under /run/secrets (never in the environment or on the command line: the container's
// processes are in the host's /proc for every local user to read), readable by the container's
// non-root user only, an in-memory /workspace as the one writable place, memory and process
// limits, no network unless allowed, a time limit, and removal after the answer. The model key
// never enters the container: the run's model relay adds it to each request.
#pragma once

#include "container/stdio_relay.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellomar::container {

inline constexpr std::string_view SANDBOX_SYSTEM_PROMPT_PATH = "/run/secrets/system_prompt";
// The turn's prompt, which the forwarder makes the program's standard input.
inline constexpr std::string_view SANDBOX_PROMPT_PATH = "/run/secrets/prompt";
// The run's model endpoint (container/model_relay.hpp), and the image's forwarder that makes it a
// loopback address for the program it starts.
inline constexpr std::string_view SANDBOX_MODEL_SOCKET_PATH = "/run/secrets/model.sock";
inline constexpr std::string_view MODEL_FORWARDER = "/usr/local/bin/vellomar-model-forwarder";
// The label naming the queued message a sandbox container runs the turn of.
inline constexpr std::string_view TURN_LABEL = "vellomar.turn";

struct SandboxResult {
    std::string stdout_text;
    std::string stderr_text;
    // The container's exit status; -1 on a time-out; 1 with "Container error: {}" as the output
    // when waiting for it or reading its output failed.
    std::int64_t exit_code = -1;
    bool timed_out = false;
    // A stop request ended the run; the container is gone and nothing was read.
    bool cancelled = false;
    // The model refused a request of the run for now (429): the run was ended there, and this is
    // the service's wait where it named one.
    bool rate_limited = false;
    std::optional<std::chrono::milliseconds> retry_after;
};

// Where a run keeps its secrets, what it runs for, and what may end it early.
struct SandboxOptions {
    // A folder of owner-only secret folders (the gateway's is under its home); empty: the system
    // temp folder.
    std::filesystem::path secrets_root;
    // The queued message the turn answers, carried as a label; may be empty.
    std::string turn;
    std::stop_token stop;
    // The agent's MCP servers by name, run here, each reached from inside through a socket of the
    // run (the program tool's way).
    std::vector<std::pair<std::string, StdioProgram>> mcp_servers;
};

// What the create request is made of; the host paths are those of the run's secret files.
struct SandboxSpec {
    std::filesystem::path agent_dir;
    std::filesystem::path system_prompt_file;
    std::filesystem::path prompt_file;
    std::filesystem::path model_socket;
    // Further read-only binds: host path, path inside.
    std::vector<std::pair<std::filesystem::path, std::string>> extra_binds;
    std::vector<std::string> command;
    std::vector<std::pair<std::string, std::string>> env;
    bool allow_network = false;
    std::string user;  // "uid:gid"
    std::string turn;
    // What the forwarder ends the output with once the program has ended (OneShotSpec).
    std::string exit_marker;
};

// `claude` on the sandbox's row of the argument table (agent/claude_args): print mode with the
// model, text output, no prompts (no one is there to answer them; the container is the
// boundary), the disallowed tools and the system prompt file. No prompt: print mode reads it from
// standard input, which the forwarder opens on SANDBOX_PROMPT_PATH.
std::vector<std::string> sandbox_command(const std::string& model, const std::vector<std::string>& disallowed_tools,
                                         bool with_mcp = false);

inline constexpr std::string_view SANDBOX_MCP_CONFIG_PATH = "/run/secrets/mcp.json";

// The create request's body (JSON text): the command runs under the image's model forwarder,
// which hands the program only the variables the body sets and the prompt file as its input.
// The program's key is SANDBOX_KEY_STAND_IN (container/model_relay.hpp).
std::string sandbox_create_body(const SandboxSpec& spec);

// The run; an error text for failures before the container ran ("Docker connect failed: {}",
// "Failed to create the sandbox's secrets folder: {}", "Create container failed: {}", ...). The
// answer comes once the output is read; the container is removed after it (wait_for_removals).
// Where /agent is a copy (a root gateway) and the copy left files out, the system prompt names
// them.
boost::asio::awaitable<std::expected<SandboxResult, std::string>> run_sandboxed_with_env(
    std::filesystem::path agent_dir, std::string prompt, std::string model, std::string system_prompt, std::string api_key,
    std::vector<std::pair<std::string, std::string>> env, std::vector<std::string> disallowed_tools, bool allow_network,
    std::chrono::milliseconds timeout, SandboxOptions options = {});

}  // namespace vellomar::container
