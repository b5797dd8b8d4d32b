#pragma once
#include "gateway/model/cli_call.hpp"  // moved: the model library
#include "gateway/channel_reply/history.hpp"
#include "gateway/channel_reply/stream.hpp"
#include "gateway/runner/claude_runner.hpp"

namespace vellomar::gateway::channel_reply {
using TextResult = model::TextResult;
using EnvMap = model::EnvMap;
using model::AttemptFn;
using model::call_claude_cli;
using model::call_claude_cli_lightweight;
using model::call_claude_cli_pty_rotated;
using model::call_claude_cli_public;
using model::call_claude_cli_rotated;
using model::EXIT_WAIT_AFTER_OUTPUT;
using model::invoke_pty_branch;
using model::LIGHTWEIGHT_MODEL;
using model::MAX_ARGUMENT_BYTES;
using model::REPLY_HARD_TIMEOUT;
using model::ReplyRunOptions;
using model::rotate_cli_spawn;
using model::SILENCE_INTERVAL;
using model::spawn_claude_cli_pty_with_env;
using model::spawn_claude_cli_with_env;
using model::STDERR_KEEP_BYTES;
using model::STDERR_SUFFIX_BYTES;
using model::STDERR_TAIL_CHARS;
using model::TurnContext;
}  // namespace vellomar::gateway::channel_reply
