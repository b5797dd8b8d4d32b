// What the reply's routes share: their log target, and how a limit reads in a message.
#pragma once

#include "gateway/model/cli_call.hpp"
#include "gateway/model/launcher.hpp"
#include "gateway/model/model_request.hpp"

#include <string_view>

namespace vellomar::gateway::model::detail {

inline constexpr std::string_view CHANNEL_REPLY_TARGET = "vellomar_gateway::channel_reply";

// What one `claude` run is asked for (model_request.hpp).
using RunRequest = ModelRequest;

// "1800", or "0.2" for a limit shorter than a whole second (print_child.hpp).
using model::seconds_text;

}  // namespace vellomar::gateway::model::detail
