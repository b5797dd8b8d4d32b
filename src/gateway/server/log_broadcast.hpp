// The dashboard's live log: every log line that passes the process's filter becomes one JSON
// line, with secret values masked, published on the log channel that dashboard sessions read.
#pragma once

#include "gateway/server/broadcast.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace vellomar::gateway::server {

inline constexpr std::size_t LOG_CHANNEL_CAPACITY = 512;

// Creates a log channel; the first one created in the process is the one log lines reach
// (every later call returns a channel of its own that nothing publishes to).
std::shared_ptr<Broadcast> init_log_broadcaster();

// Publishes {"level","message","target","timestamp"} on the process's log channel, if any.
void push_log(std::string_view level, std::string_view target, std::string_view message);

// Masks the value after each of api_key=, token=, secret=, password=, credential=, "Bearer ",
// "Bot " and ANTHROPIC_API_KEY= up to white space or one of " ' , } ] with "****".
std::string scrub_sensitive(std::string_view text);

// The JSON line itself, for tests.
std::string log_line_json(std::string_view level, std::string_view target, std::string_view message);

}  // namespace vellomar::gateway::server
