// The pooled-session route of a turn (the PTY runtime or the managed worker).
#pragma once

#include "gateway/model/turn_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>

namespace vellomar::cli_runtime {
class PtyRuntime;
struct PooledFailure;
}

namespace vellomar::gateway::model {

enum class RuntimeMode { FreshSpawn, PtyPool };

// Until one is installed no agent takes it: every agent runs FreshSpawn.
class PtyRoute {
public:
    virtual ~PtyRoute() = default;
    virtual RuntimeMode runtime_mode_for_agent(const std::filesystem::path& agent_dir) = 0;
    // A new session starts with `system_prompt` (the agent's, as the print route gives it); `stop`
    // ends the turn as a chat's stop ends a pooled chat turn.
    virtual boost::asio::awaitable<TextResult> acquire_and_invoke(std::chrono::seconds time_limit, std::string agent_id,
                                                                  std::string prompt, bool bare_mode, std::string system_prompt,
                                                                  std::stop_token stop) = 0;
};

// A pooled turn's failure as the print routes' outcomes read it: the program's error record by
// its code, status and type; a permission prompt and an unfinished set-up as outcomes of their own.
ModelError pooled_model_error(const cli_runtime::PooledFailure& failure);

// The route over a PTY runtime, for the gateway to install once it has initialised that runtime.
std::shared_ptr<PtyRoute> pty_runtime_route(std::shared_ptr<cli_runtime::PtyRuntime> runtime);

inline constexpr std::chrono::seconds PTY_INVOKE_TIME_LIMIT{180};

}  // namespace vellomar::gateway::model
