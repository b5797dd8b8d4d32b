// The five slash commands the Discord channel offers, and their registration as the
// application's global command set.
#pragma once

#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <string>

namespace vellomar::gateway::discord {

// ask, status, config, session, agent; every object's keys in ascending order.
nlohmann::json slash_command_definitions();

// PUTs the catalogue to /applications/{app}/commands, replacing the whole global set. The outcome
// goes to the log only; an empty or non-snowflake application id makes no request.
boost::asio::awaitable<void> register_slash_commands(const net::HttpClient& http, std::string api_base,
                                                     std::string token, std::string application_id);

}  // namespace vellomar::gateway::discord
