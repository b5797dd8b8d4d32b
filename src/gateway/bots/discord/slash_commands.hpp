// The slash commands the Discord channel offers (its own five, then the chat commands the help
// lists), and their registration as the application's global command set.
#pragma once

#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <string>

namespace vellomar::gateway::bots::discord {

// ask, status, config, session, agent, then new, usage, help, compact, model and pair; every
// object's keys in ascending order.
nlohmann::json slash_command_definitions();

// PUTs the catalogue to /applications/{app}/commands, replacing the whole global set. The outcome
// goes to the log only; an empty or non-snowflake application id makes no request.
boost::asio::awaitable<void> register_slash_commands(const net::HttpClient& http, std::string api_base,
                                                     std::string token, std::string application_id);

}  // namespace vellomar::gateway::bots::discord
