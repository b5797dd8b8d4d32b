// Refresh tokens: long-lived MCP credentials issued and revoked one by one by the operator and
// kept in <home>/mcp_tokens.db. Only the SHA-256 of a token is stored; the raw text exists only
// in the issuing command's output. The stdio server's authentication and the `vellomar mcp`
// commands use it.
#pragma once

#include "core/error.hpp"
#include "core/time.hpp"
#include "mcp/keys.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellomar::mcp {

inline constexpr std::string_view REFRESH_TOKEN_PREFIX = "vlm_refresh_";
inline constexpr std::int64_t REFRESH_TOKEN_LIFETIME_SECS = 7'776'000;

struct RefreshTokenMeta {
    std::string jti;
    std::string client_id;
    Scopes scopes;
    bool is_external = false;
    core::Timestamp issued_at{};
    core::Timestamp expires_at{};
    std::optional<core::Timestamp> revoked_at;
};

std::string token_hash(std::string_view token);
bool is_refresh_token_format(std::string_view text);

// The raw token and its meta; every failure (a label other than prod/staging/dev, the database)
// is InvalidFormat.
std::expected<std::pair<std::string, RefreshTokenMeta>, AuthError> issue_refresh_token(
    const std::filesystem::path& home, std::string_view env, std::string_view client_id, const Scopes& scopes,
    bool is_external);
// Newest issue first. The error is the database's text.
std::expected<std::vector<RefreshTokenMeta>, std::string> list_tokens(const std::filesystem::path& home);
// True when this call revoked a token that was valid until now.
std::expected<bool, std::string> revoke_token(const std::filesystem::path& home, std::string_view jti);

std::expected<Principal, AuthError> authenticate_with_refresh_token(std::string_view token,
                                                                    const std::filesystem::path& home,
                                                                    core::Timestamp now = core::now_utc());

}  // namespace vellomar::mcp
