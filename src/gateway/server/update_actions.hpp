// The release check of the update checker and the installation of the release it last found and
// verified, as the dashboard reaches them; each answers a JSON object text or the error text.
// Only a found release installs: nothing a request names is ever downloaded.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <string>

namespace vellomar::gateway::server {

struct UpdateActions {
    std::function<boost::asio::awaitable<std::expected<std::string, std::string>>()> check;
    std::function<boost::asio::awaitable<std::expected<std::string, std::string>>()> apply;
};

}  // namespace vellomar::gateway::server
