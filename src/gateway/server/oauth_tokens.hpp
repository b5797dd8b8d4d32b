// Pending MCP OAuth flows (keyed by their state value, at most 600 seconds old) and the store
// of the tokens they end with, <home>/mcp-oauth-tokens.json, which holds provider secrets.
#pragma once

#include "core/time.hpp"

#include <nlohmann/json_fwd.hpp>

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
    std::string auth_url;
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
// Flows nobody finishes are kept to this many; a new one drops the oldest.
inline constexpr std::size_t PENDING_OAUTH_MAX = 64;

class PendingOAuthTable {
public:
    // Purges flows 600 s old or older (when `now` is given) and, at the cap, the oldest.
    void insert(std::string state, PendingOAuth flow, std::optional<std::chrono::steady_clock::time_point> now = std::nullopt);
    bool contains(const std::string& state);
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
    // Tokens are stored sealed with the home's key file (access_token_enc, refresh_token_enc).
    std::expected<void, std::string> upsert_token(const McpOAuthToken& token);
    // The stored tokens, opened; a missing file holds none. A file that does not read is an
    // error, never taken for an empty one.
    std::expected<std::vector<McpOAuthToken>, std::string> load();
    // Drops the provider's tokens (writing "[]" when there was no file); a file that does not
    // read is refused and left as it is.
    std::expected<void, std::string> remove_token(std::string_view provider_id);
    // The first token of the provider whose expiry is absent or more than 60 s after `now`.
    std::optional<McpOAuthToken> get_token(std::string_view provider_id, core::Timestamp now);

private:
    std::expected<nlohmann::ordered_json, std::string> read_list();
    std::expected<void, std::string> write_list(const nlohmann::ordered_json& list);
    std::filesystem::path path_;
    std::mutex mu_;
};

}  // namespace vellomar::gateway::server
