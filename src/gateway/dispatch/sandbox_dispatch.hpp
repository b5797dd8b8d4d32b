// The sandbox way of a delegated turn: one-shot container runs through a `SandboxRunner`. The
// gateway's runner is container_sandbox_runner(); while the engine does not answer its ping,
// sandbox-enabled agents run the plain way.
#pragma once

#include "container/stdio_relay.hpp"
#include "gateway/dispatch/dispatch_deps.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace vellomar::gateway::dispatch {

struct SandboxRequest {
    std::chrono::milliseconds timeout{0};
    std::filesystem::path agent_dir;
    std::string prompt;
    std::string model;
    std::string system_prompt;
    std::string api_key;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> disallowed_tools;
    bool network = false;
    std::string turn;  // the queued message it answers, may be empty
    // The agent's MCP servers (its .mcp.json), served to the container through sockets.
    std::vector<std::pair<std::string, container::StdioProgram>> mcp_servers;
    // Ends the run: the container goes and nothing of it is read.
    std::stop_token stop;
};

struct SandboxResult {
    std::string stdout_text, stderr_text;
    std::int64_t exit_code = 0;
    bool timed_out = false;
    bool cancelled = false;
    // The model refused a request for now (429), which ended the run; the service's wait.
    bool rate_limited = false;
    std::optional<std::chrono::milliseconds> retry_after;
};

class SandboxRunner {
public:
    virtual ~SandboxRunner() = default;
    // Whether the engine answers now; asked afresh for every message.
    virtual bool available() { return engine_answers_ping(); }
    virtual boost::asio::awaitable<std::expected<SandboxResult, std::string>> run(SandboxRequest request) = 0;

    // GET /_ping on DOCKER_HOST's unix socket or the default one, within 2 s.
    static bool engine_answers_ping();
};

// The runner over the local container engine (container::run_sandboxed_with_env); the run's
// secrets go into owner-only folders under <home>/sandbox-secrets.
std::shared_ptr<SandboxRunner> container_sandbox_runner(std::filesystem::path home);

// Waits at most `limit` for the removal of the containers whose turns have answered; false when
// some are still going.
bool wait_for_sandbox_removals(std::chrono::milliseconds limit);

// Where the sandbox runs keep their secrets.
std::filesystem::path sandbox_secrets_root(const std::filesystem::path& home);

// At start, before the stale sweep runs any turn again: removes the secret folders of processes
// that are gone and every container a gone process left (container::remove_leftover_containers);
// a sandbox turn whose container had finished is failed in the queue rather than run a second
// time, as its actions may already have happened.
boost::asio::awaitable<void> recover_sandbox_leftovers(std::filesystem::path home, stores::MessageQueue* queue);

// Runs the agent's turn in a container, over the accounts as every route does: each API-key
// account in turn (an OAuth login cannot be handed to a container), or without accounts the
// installation's key; the answer booked and charged by the walk (`models`; none: the ambient key
// alone, nothing booked). The answer text, or the error with its outcome.
boost::asio::awaitable<ModelResult> dispatch_sandboxed(std::filesystem::path home, std::string agent_id, std::string prompt,
                                                      std::map<std::string, std::string> delegation_env,
                                                      std::shared_ptr<runner::SharedAgentRegistry> registry, SandboxRunner& runner,
                                                      model::ModelContext* models, std::string message_id = {}, std::stop_token stop = {});

}  // namespace vellomar::gateway::dispatch
