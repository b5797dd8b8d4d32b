// The sandbox way of a delegated turn: one-shot container runs through a `SandboxRunner`. The
// gateway's runner is container_sandbox_runner(); while the engine does not answer its ping,
// sandbox-enabled agents run the plain way.
#pragma once

#include "gateway/dispatch/dispatch_deps.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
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
};

struct SandboxResult {
    std::string stdout_text, stderr_text;
    std::int64_t exit_code = 0;
    bool timed_out = false;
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

// The runner over the local container engine (container::run_sandboxed_with_env).
std::shared_ptr<SandboxRunner> container_sandbox_runner();

// Runs the agent's turn in a container; the answer text or an error text.
boost::asio::awaitable<TextResult> dispatch_sandboxed(std::filesystem::path home, std::string agent_id, std::string prompt,
                                                      std::map<std::string, std::string> delegation_env,
                                                      std::shared_ptr<runner::SharedAgentRegistry> registry, SandboxRunner& runner,
                                                      std::function<boost::asio::awaitable<std::string>(std::filesystem::path)> api_key);

}  // namespace vellomar::gateway::dispatch
