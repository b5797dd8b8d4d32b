// Who a dashboard WebSocket caller is: the static gateway token, a user's access token, or (on
// a gateway with neither a token nor users, and from loopback only) the built-in administrator.
#pragma once

#include "auth/acl.hpp"
#include "auth/db.hpp"
#include "auth/jwt.hpp"
#include "net/http.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vellomar::gateway::server {

class AuthManager {
public:
    // An empty token counts as none.
    explicit AuthManager(std::optional<std::string> static_token = std::nullopt);
    bool has_static_token() const { return token_.has_value(); }
    // Success without a configured token; otherwise a constant-time comparison.
    // Error: "invalid authentication token".
    std::expected<void, std::string> validate(std::string_view presented) const;

private:
    std::optional<std::string> token_;
};

// The access token's user, checked against the database: active, and the token of the user's
// access generation, issued after the password's last change. Errors: the verifier's text,
// "authentication service unavailable", "user not found", "account is suspended or
// offboarded", auth::TOKEN_REVOKED, "invalid role in JWT: {}".
std::expected<auth::UserContext, std::string> authenticate_jwt(auth::UserDb& db, const auth::JwtConfig& jwt,
                                                               std::string_view token);

// False only for a users table that was read and is empty: an unreadable database never opens
// the unchecked way.
bool has_users(auth::UserDb& db);

// The token of an "Authorization: Bearer <token>" header of printable ASCII; may be empty.
std::optional<std::string> extract_bearer_token(const net::Headers& headers);

}  // namespace vellomar::gateway::server
