// The pooled-session route of a turn (the PTY runtime or the managed worker).
#pragma once

#include "gateway/model/turn_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace vellomar::cli_runtime {
class PtyRuntime;
}

namespace vellomar::gateway::model {

enum class RuntimeMode { FreshSpawn, PtyPool };

// Until one is installed no agent takes it: every agent runs FreshSpawn.
class PtyRoute {
public:
    virtual ~PtyRoute() = default;
    virtual RuntimeMode runtime_mode_for_agent(const std::filesystem::path& agent_dir) = 0;
    virtual boost::asio::awaitable<TextResult> acquire_and_invoke(std::chrono::seconds time_limit, std::string agent_id,
                                                                  std::string prompt, bool bare_mode) = 0;
};

// The route over a PTY runtime, for the gateway to install once it has initialised that runtime.
std::shared_ptr<PtyRoute> pty_runtime_route(std::shared_ptr<cli_runtime::PtyRuntime> runtime);

inline constexpr std::chrono::seconds PTY_INVOKE_TIME_LIMIT{180};

}  // namespace vellomar::gateway::model
