// The OAuth 2.0 client that signs the installation in to providers for remote MCP servers: the
// built-in providers, PKCE (S256), the authorisation URL, the code exchange (shared by the
// callback route and the dashboard methods) and the redirect URI the gateway answers on.
#pragma once

#include "gateway/server/oauth_tokens.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::net {
class HttpClient;
}

namespace vellomar::gateway::server {

inline constexpr std::string_view OAUTH_CALLBACK_PATH = "/api/mcp/oauth/callback";
inline constexpr std::chrono::seconds TOKEN_EXCHANGE_LIMIT{30};

struct Pkce {
    std::string verifier;   // 43 characters of URL-safe Base64 from 32 random bytes
    std::string challenge;  // the same encoding of SHA-256(verifier)
};
Pkce generate_pkce();

std::string build_auth_url(const McpOAuthConfig& config, std::string_view state, std::string_view challenge);

// google, github, slack, in that order, without client credentials.
std::vector<McpOAuthConfig> builtin_providers(std::string_view redirect_uri);

// http://localhost:<port>/api/mcp/oauth/callback with the port the gateway answers on:
// VELLOMAR_PORT when it names one, else the port it listens on.
std::string oauth_redirect_uri(std::uint16_t listening_port);

// An endpoint a flow may use: https://, or http:// to a loopback host.
bool oauth_endpoint_allowed(std::string_view url);

// POSTs the code to the provider's token endpoint, bounded by `limit` for the whole exchange.
boost::asio::awaitable<std::expected<McpOAuthToken, std::string>> exchange_code(
    net::HttpClient& http, McpOAuthConfig config, std::string code, std::string verifier,
    std::chrono::milliseconds limit = TOKEN_EXCHANGE_LIMIT);

}  // namespace vellomar::gateway::server
