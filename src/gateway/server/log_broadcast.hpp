// The dashboard's live log: every log line that passes the process's filter becomes one JSON
// line, with secret values masked, published on the log channel that dashboard sessions read.
#pragma once

#include "gateway/server/broadcast.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace vellomar::gateway::server {

inline constexpr std::size_t LOG_CHANNEL_CAPACITY = 512;

// A log channel that every log line reaches while this lives: one per gateway, so two gateways in
// one process each get their own.
class LogFeed {
public:
    LogFeed();
    ~LogFeed();
    LogFeed(const LogFeed&) = delete;
    LogFeed& operator=(const LogFeed&) = delete;

    const std::shared_ptr<Broadcast>& channel() const { return channel_; }
    // Publishes {"level","message","target","timestamp"} when anyone is listening.
    void push(std::string_view level, std::string_view target, std::string_view message) const;

private:
    std::shared_ptr<Broadcast> channel_;
    int tap_id_ = 0;
};

// Masks the value after each of api_key=, token=, secret=, password=, credential=, "Bearer ",
// "Bot " and ANTHROPIC_API_KEY= up to white space or one of " ' , } ] with "****".
std::string scrub_sensitive(std::string_view text);

// The JSON line itself, for tests.
std::string log_line_json(std::string_view level, std::string_view target, std::string_view message);

}  // namespace vellomar::gateway::server
