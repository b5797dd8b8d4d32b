/*
 * Turns a token's claims into a UserContext and answers the role and agent checks made on it.
 * Nothing here queries the database: still_current compares the claims with a user row its caller
 * has read, and the others work from their arguments. Roles and access levels are compared through
 * rank(), and an Admin skips the agent checks.
 */
#include "auth/acl.hpp"

#include "auth/db.hpp"
#include "core/log.hpp"
#include "core/time.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace vellomar::auth {

namespace {

constexpr std::string_view ACL_TARGET = "vellomar_auth::acl";

std::unexpected<std::string> denied() { return std::unexpected(std::string(PERMISSION_DENIED)); }

}  // namespace

// Relies on the enum starting at 0 with its strongest value: Admin at 0 gives 3. Reordering the
// enum, or adding a value in front, shifts the ranks.
int rank(UserRole role) { return 3 - static_cast<int>(role); }
int rank(AccessLevel level) { return 3 - static_cast<int>(level); }

AuthResult<UserContext> from_claims(const Claims& claims) {
    auto role = parse_user_role(claims.role);
    if (!role) return std::unexpected(fmt::format("invalid role in JWT: {}", role.error()));
    UserContext ctx{claims.sub, claims.email, *role, {}};
    ctx.generation = claims.gen;
    for (const auto& [agent, text] : claims.access_levels) {
        auto level = parse_access_level(text);
        if (!level) log::warn(ACL_TARGET, "invalid access_level in JWT, defaulting to Viewer");
        ctx.agent_access.emplace(agent, level.value_or(AccessLevel::Viewer));
    }
    return ctx;
}

AuthResult<void> still_current(const User& user, const Claims& claims) {
    if (user.status != UserStatus::Active) return std::unexpected(std::string("account is suspended or offboarded"));
    // Other token types are not held to the generation; for them the password's change time below
    // decides.
    if (claims.token_type == "access" && claims.gen != user.access_generation)
        return std::unexpected(std::string(TOKEN_REVOKED));
    if (user.password_changed_at) {
        const auto at = core::parse_rfc3339(*user.password_changed_at);
        // An unreadable time revokes: it was written when the password changed.
        if (!at) return std::unexpected(std::string(TOKEN_REVOKED));
        // The fraction of a second is dropped: a change at 1000.7 counts as 1000, so a token of
        // 999 is refused and one of 1000 passes. The test for more than 0 keeps a negative time
        // from turning into a huge unsigned number.
        const auto changed = std::chrono::duration_cast<std::chrono::seconds>(at->time_since_epoch()).count();
        if (changed > 0 && claims.iat < static_cast<std::uint64_t>(changed)) return std::unexpected(std::string(TOKEN_REVOKED));
    }
    return {};
}

UserContext admin_fallback() { return UserContext{"system", std::string(DEFAULT_ADMIN_EMAIL), UserRole::Admin, {}}; }

bool open_gateway_admin_allowed(const OpenGatewayCheck& check) {
    return !check.has_static_token && !check.has_key && !check.has_users && check.peer_is_loopback;
}

// No list and an empty list differ: an administrator is not filtered, while a user without
// bindings sees no agent.
std::optional<std::vector<std::string>> visible_agents(const UserContext& ctx) {
    if (ctx.role == UserRole::Admin) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(ctx.agent_access.size());
    for (const auto& [agent, level] : ctx.agent_access) out.push_back(agent);
    return out;
}

AuthResult<void> require_role(const UserContext& ctx, UserRole required) {
    if (rank(ctx.role) >= rank(required)) return {};
    return denied();
}

AuthResult<void> require_agent_access(const UserContext& ctx, std::string_view agent, AccessLevel required) {
    if (ctx.role == UserRole::Admin) return {};
    auto it = ctx.agent_access.find(std::string(agent));
    // A missing binding and too low a level give the same answer, so the caller does not learn
    // which it was.
    if (it == ctx.agent_access.end() || rank(it->second) < rank(required)) return denied();
    return {};
}

AuthResult<std::string> extract_and_check_agent(const UserContext& ctx, const nlohmann::json& params,
                                                AccessLevel required) {
    if (!params.is_object()) return std::unexpected("missing agent_id parameter");
    auto it = params.find("agent_id");
    if (it == params.end() || !it->is_string()) return std::unexpected("missing agent_id parameter");
    const auto& agent = it->get_ref<const std::string&>();
    if (auto ok = require_agent_access(ctx, agent, required); !ok) return std::unexpected(std::move(ok.error()));
    return agent;
}

}  // namespace vellomar::auth
