// Who a dashboard session acts for, and the checks a method runs before it acts: a minimum role,
// or a minimum access level on the agent it names. Every refusal reads "permission denied".
#pragma once

#include "auth/jwt.hpp"
#include "auth/models.hpp"

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::auth {

inline constexpr std::string_view PERMISSION_DENIED = "permission denied";

// Admin and Owner rank 3, Manager and Operator 2, Employee and Viewer 1; a requirement is met by
// the required value or a higher one.
int rank(UserRole role);
int rank(AccessLevel level);

struct UserContext {
    std::string user_id;
    std::string email;
    UserRole role = UserRole::Employee;
    std::map<std::string, AccessLevel> agent_access;
    // The access generation the token was issued at (Claims::gen).
    std::uint64_t generation = 0;
    // The open socket the session acts through (AccessRegistry::Hold::id); 0: none.
    std::uint64_t session = 0;

    friend bool operator==(const UserContext&, const UserContext&) = default;
};

inline constexpr std::string_view TOKEN_REVOKED = "token revoked: the account changed since it was issued; sign in again";

// A verified token against its user's row as it is now: "account is suspended or offboarded" for
// a user who is not active; TOKEN_REVOKED for a token issued before the password's last change
// (whole seconds, as a token's time) or, for an access token, at another access generation.
AuthResult<void> still_current(const User& user, const Claims& claims);

// From a verified access token. "invalid role in JWT: {}" for an unknown role; an unknown access
// level reads as Viewer, with a warning. The agents a user may touch are the keys of
// `access_levels`; `bound_agents` is not consulted.
AuthResult<UserContext> from_claims(const Claims& claims);

// The system context ("system", the default administrator's login, Admin, no bindings) of a
// session that passed the gateway's static token or key challenge, or of an open gateway (see
// open_gateway_admin_allowed).
UserContext admin_fallback();

// What the gateway knows when a session presents no credentials at all.
struct OpenGatewayCheck {
    bool has_static_token = false;
    bool has_key = false;
    bool has_users = false;
    bool peer_is_loopback = false;
};

// A gateway with no static token, no key and no user lets a session in as the administrator
// without credentials, but only from the machine itself: nobody off loopback gets an
// unauthenticated administrator.
bool open_gateway_admin_allowed(const OpenGatewayCheck& check);

// None for an administrator (no filtering); otherwise the bound agents, possibly none.
std::optional<std::vector<std::string>> visible_agents(const UserContext& ctx);

AuthResult<void> require_role(const UserContext& ctx, UserRole required);
// Administrators pass for every name; others need a binding (exact name) of at least `required`.
AuthResult<void> require_agent_access(const UserContext& ctx, std::string_view agent, AccessLevel required);
// The string member `agent_id` of the parameters, checked as above. "missing agent_id
// parameter" when the parameters are not an object or the member is absent or not a string.
AuthResult<std::string> extract_and_check_agent(const UserContext& ctx, const nlohmann::json& params,
                                                AccessLevel required);

}  // namespace vellomar::auth
