// The print route: a dispatched turn's `claude -p` child (the one print child, gateway/model/
// print_child.hpp) read into the reply text and the usage.
#pragma once

#include "gateway/model/call_options.hpp"
#include "gateway/model/launcher.hpp"
#include "gateway/model/model_request.hpp"
#include "gateway/model/print_child.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace vellomar::gateway::model {

// One print-mode run of the request on its route's row of the argument table,
// awaited on the event loop; every wait on the child is bounded.
boost::asio::awaitable<std::expected<ClaudeReply, ModelError>> call_claude_with_env(ModelRequest request);

}  // namespace vellomar::gateway::model
