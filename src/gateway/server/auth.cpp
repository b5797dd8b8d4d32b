/*
 * Decides who a caller is from a bearer header, a static token or a signed access token matched
 * against the users database.
 */
#include "gateway/server/auth.hpp"

#include "core/digest.hpp"

namespace vellomar::gateway::server {

AuthManager::AuthManager(std::optional<std::string> static_token) {
    if (static_token && !static_token->empty()) token_ = std::move(static_token);
}

std::expected<void, std::string> AuthManager::validate(std::string_view presented) const {
    if (!token_) return {};
    if (core::constant_time_equal(presented, *token_)) return {};
    return std::unexpected(std::string("invalid authentication token"));
}

std::expected<auth::UserContext, std::string> authenticate_jwt(auth::UserDb& db, const auth::JwtConfig& jwt,
                                                               std::string_view token) {
    auto claims = jwt.verify_access_token(token);
    if (!claims) return std::unexpected(claims.error());
    // Two layers: an outer failure means the lookup itself failed, an empty inner value that no
    // such user exists.
    auto user = db.get_user(claims->sub);
    if (!user) return std::unexpected(std::string("authentication service unavailable"));
    if (!*user) return std::unexpected(std::string("user not found"));
    // A token that verifies can still be outdated, so its claims are held against the stored row
    // before a context is built from them.
    if (auto current = auth::still_current(**user, *claims); !current) return std::unexpected(std::move(current.error()));
    auto ctx = auth::from_claims(*claims);
    if (!ctx) return std::unexpected(ctx.error());
    return *ctx;
}

bool has_users(auth::UserDb& db) {
    auto users = db.list_users();
    // A failed read counts as having users.
    return !users || !users->empty();
}

std::optional<std::string> extract_bearer_token(const net::Headers& headers) {
    auto value = net::find_header(headers, "authorization");
    if (!value) return std::nullopt;
    for (unsigned char c : *value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
    constexpr std::string_view prefix = "Bearer ";
    // The match is exact: "bearer abc" gives none, "Bearer " an empty token, and a second space
    // stays in the token.
    if (!value->starts_with(prefix)) return std::nullopt;
    return std::string(value->substr(prefix.size()));
}

}  // namespace vellomar::gateway::server
