// Pending MCP OAuth flows (keyed by their state value, at most 600 seconds old) and the store
// of the tokens they end with, <home>/mcp-oauth-tokens.json, which holds provider secrets.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vellomar::gateway::server {

struct McpOAuthConfig {
    std::string provider_id;
    std::string client_id;
    std::string client_secret;
    std::string token_url;
    std::vector<std::string> scopes;
    std::string redirect_uri;
};

struct PendingOAuth {
    std::string provider_id;
    std::string code_verifier;
    McpOAuthConfig config;
    std::chrono::steady_clock::time_point created;
};

struct McpOAuthToken {
    std::string provider_id;
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::string> expires_at;  // RFC 3339
    std::vector<std::string> scopes;
};

inline constexpr std::chrono::seconds PENDING_OAUTH_MAX_AGE{600};

class PendingOAuthTable {
public:
    void insert(std::string state, PendingOAuth flow);
    // Purges flows 600 s old or older, then removes and returns the one under `state`.
    std::optional<PendingOAuth> take(const std::string& state, std::chrono::steady_clock::time_point now);

private:
    void cleanup_pending(std::chrono::steady_clock::time_point now);
    std::mutex mu_;
    std::map<std::string, PendingOAuth> flows_;
};

class OAuthTokenStore {
public:
    explicit OAuthTokenStore(std::filesystem::path home) : path_(std::move(home) / "mcp-oauth-tokens.json") {}
    const std::filesystem::path& path() const { return path_; }

    // Replaces the provider's earlier token and keeps the others. Only a missing file counts as
    // an empty store: one that cannot be read or parsed is an error and stays as it is. Upserts
    // are serialised so that two finishing flows never lose one another's token. Errors:
    // "Failed to read token file: {}", "Failed to serialize tokens: {}", "Failed to write temp
    // token file: {}".
    std::expected<void, std::string> upsert_token(const McpOAuthToken& token);

private:
    std::filesystem::path path_;
    std::mutex mu_;
};

}  // namespace vellomar::gateway::server
