#pragma once
#include "gateway/model/run_support.hpp"  // moved: the model library
#include "gateway/channel_reply/cli_call.hpp"

namespace vellomar::gateway::channel_reply::detail {
using model::detail::add_turn_env;
using model::detail::CHANNEL_REPLY_TARGET;
using model::detail::install_hook;
using model::detail::locate_claude;
using model::detail::record_reply_cost;
using model::detail::rotator_of;
using model::detail::RunRequest;
using model::detail::seconds_text;
using model::detail::system_prompt_file;
}  // namespace vellomar::gateway::channel_reply::detail
