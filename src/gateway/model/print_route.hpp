// The print route: a dispatched turn's `claude -p` child (the one print child, gateway/model/
// print_child.hpp) read into the reply text and the usage.
#pragma once

#include "gateway/model/call_options.hpp"
#include "gateway/model/launcher.hpp"
#include "gateway/model/print_child.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace vellomar::gateway::model {

// One print-mode run, awaited on the event loop; every wait on the child is bounded.
boost::asio::awaitable<std::expected<ClaudeReply, ModelError>> call_claude_with_env(
    std::string prompt, std::string model, std::string system_prompt, std::optional<core::CapabilitiesConfig> caps,
    std::optional<std::filesystem::path> work_dir, EnvMap env, TurnContext ctx, CallOptions options = {});

}  // namespace vellomar::gateway::model
