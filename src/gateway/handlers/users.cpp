// The users methods over users.db: who I am, the administrators' user list and its changes, and a
// user's own display name and password. Each change is written to the audit log with the caller.
#include "auth/db.hpp"
#include "auth/jwt.hpp"
#include "core/log.hpp"
#include "gateway/handlers/checks.hpp"
#include "gateway/handlers/method.hpp"
#include "gateway/server/app_state.hpp"
#include "gateway/server/endpoints.hpp"

#include <nlohmann/json.hpp>

namespace vellomar::gateway::handlers::users {

// One struct serves the parameters of all the handlers below that read any; each uses the few
// fields it needs. Handlers treat an empty string as not given, so a caller cannot use one to
// clear a stored value.
struct UserFields {
    std::string user_id;
    std::string email;
    std::string display_name;
    std::string password;
    std::string current_password;
    std::string role;
    std::string status;
    std::string agent_name;
    std::string access_level;
    std::string action;
    std::string transfer_to;
    // These two defaults matter to the audit log alone, which clamps both before it queries.
    std::uint64_t limit = 100;
    std::uint64_t offset = 0;
};

}  // namespace vellomar::gateway::handlers::users

// An explicit specialization has to sit outside the handlers' namespace and come before the first
// read of UserFields, which is why that namespace closes above and opens again below. Every field
// is optional here, so a handler that needs one must check for it and answer with missing_param
// itself.
template <>
struct vellomar::core::record::Schema<vellomar::gateway::handlers::users::UserFields> {
    using P = gateway::handlers::users::UserFields;
    using T = gateway::handlers::param::Text;
    static constexpr std::string_view name = "UserFields";
    static constexpr FieldInfo fields[] = {
        opt<T, &P::user_id>("user_id"),           opt<T, &P::email>("email"),
        opt<T, &P::display_name>("display_name"), opt<T, &P::password>("password"),
        opt<T, &P::current_password>("current_password"), opt<T, &P::role>("role"),
        opt<T, &P::status>("status"),             opt<T, &P::agent_name>("agent_name"),
        opt<T, &P::access_level>("access_level"), opt<T, &P::action>("action"),
        opt<T, &P::transfer_to>("transfer_to"),   opt<gateway::handlers::param::Count, &P::limit>("limit"),
        opt<gateway::handlers::param::Count, &P::offset>("offset"),
    };
};

namespace vellomar::gateway::handlers {

namespace users {

using nlohmann::json;

constexpr std::string_view USERS_TARGET = "vellomar_gateway::handlers::users";
constexpr std::size_t MIN_PASSWORD = 8;
// A page of the audit log; `offset` moves through older entries.
constexpr std::uint32_t AUDIT_MAX = 500;

// The pointer is borrowed from the app state and is null when no user database was set up.
// Handlers call no_db first and may then dereference it; me tests it on its own because it can
// answer without a database.
auth::UserDb* db_of(MethodCall& call) { return call.app.user_db.get(); }

json binding_json(const auth::UserAgentBinding& b) {
    return json{{"access_level", auth::to_string(b.access_level)}, {"agent_name", b.agent_name}, {"bound_at", b.bound_at}};
}

// Makes one more database call per user, so listing 40 users costs 41 calls. When the bindings
// cannot be read the user is still returned, with an empty agents array, instead of failing the
// whole reply.
json user_json(auth::UserDb& db, const auth::User& u) {
    json agents = json::array();
    if (auto bound = db.get_user_agents(u.id))
        for (const auto& b : *bound) agents.push_back(binding_json(b));
    return json{{"agents", std::move(agents)},
                {"created_at", u.created_at},
                {"display_name", u.display_name},
                {"email", u.email},
                {"id", u.id},
                {"last_login", u.last_login ? json(*u.last_login) : json(nullptr)},
                {"role", auth::to_string(u.role)},
                {"status", auth::to_string(u.status)}};
}

// One info line per change, naming who made it and nothing they sent.
void audit(auth::UserDb& db, const MethodCall& call, std::string_view action, std::string_view target) {
    // The log line carries the action and the caller's id, while the target goes to the audit
    // table alone. Both dereference call.user, so a handler that calls this must be registered to
    // receive the user. The table write's result is dropped: the change has already been made by
    // then, and its reply stays a success.
    log::emit(log::Level::Info, USERS_TARGET, fmt::format("{} by dashboard user", action), {{"user", call.user->user_id}});
    (void)db.log_action(call.user->user_id, action, target, std::nullopt, std::nullopt);
}

// A reply means stop and return it; nullopt means go on. This is what makes the later unchecked
// dereference of db_of valid.
std::optional<Reply> no_db(MethodCall& call) {
    if (!db_of(call)) return Reply::error("User database not initialized");
    return std::nullopt;
}

// The stored row is preferred to the session's own data, so a role or binding changed since
// sign-in shows here at once. No database, a failed read and a missing row all fall through to the
// session.
Reply me(MethodCall& call) {
    const auto& u = *call.user;
    if (auto* db = db_of(call))
        if (auto found = db->get_user(u.user_id); found && *found) return Reply::ok(user_json(*db, **found));
    // A session of the gateway token or an open gateway has no row of its own.
    json agents = json::array();
    // The session knows names and levels but not when an agent was bound, so these entries lack
    // the bound_at that binding_json writes.
    for (const auto& [name, level] : u.agent_access) agents.push_back({{"access_level", auth::to_string(level)}, {"agent_name", name}});
    return Reply::ok(json{{"agents", std::move(agents)}, {"email", u.email}, {"id", u.user_id}, {"role", auth::to_string(u.role)}});
}

Reply list(MethodCall& call) {
    if (auto r = no_db(call)) return std::move(*r);
    auto& db = *db_of(call);
    auto all = db.list_users();
    if (!all) return Reply::error(fmt::format("Failed to list users: {}", all.error()));
    json out = json::array();
    for (const auto& u : *all) out.push_back(user_json(db, u));
    return Reply::ok(json{{"users", std::move(out)}});
}

Reply create(MethodCall& call) {
    if (auto r = no_db(call)) return std::move(*r);
    auto p = call.params.read<UserFields>();
    if (!p) return std::move(p.error());
    if (p->email.empty()) return Reply::error(missing_param("email"));
    // Nobody could sign in with a longer one: the sign-in refuses it unread.
    if (p->email.size() > auth::MAX_EMAIL_BYTES)
        return Reply::error(fmt::format("Email must be at most {} bytes", auth::MAX_EMAIL_BYTES));
    // A password of 7 is refused and one of 8 passes. All the parameter checks come before the
    // insert, so a refused request leaves no row behind.
    if (p->password.size() < MIN_PASSWORD) return Reply::error(fmt::format("Password must be at least {} characters", MIN_PASSWORD));
    // Without a role the new user becomes an employee; an unknown role is an error and does not
    // fall back to that default.
    auto role = auth::parse_user_role(p->role.empty() ? "employee" : p->role);
    if (!role) return Reply::error(role.error());
    auto& db = *db_of(call);
    auto made = db.create_user(p->email, p->display_name.empty() ? p->email : p->display_name, p->password, *role);
    if (!made) return Reply::error(made.error());
    audit(db, call, "user.create", made->id);
    return Reply::ok(json{{"success", true}, {"user", user_json(db, *made)}});
}

// Anyone may change their own display name and password, proving the current password; only an
// administrator changes another user, a role or a status.
Reply update(MethodCall& call) {
    if (auto r = no_db(call)) return std::move(*r);
    auto p = call.params.read<UserFields>();
    if (!p) return std::move(p.error());
    const auto& caller = *call.user;
    // No user_id means the caller, so a user can edit their own profile without knowing their id.
    const std::string target = p->user_id.empty() ? caller.user_id : p->user_id;
    const bool self = target == caller.user_id;
    const bool admin = caller.role == auth::UserRole::Admin;
    // The method's gate is open, so this line is the whole permission check. An employee sending
    // just display_name passes; the same employee adding a role is denied, even if it is the role
    // they already have. It runs before the lookup, so a caller without rights gets the same
    // answer whether or not the other id exists.
    if ((!self || !p->role.empty() || !p->status.empty()) && !admin) return Reply::error(std::string(PERMISSION_DENIED));
    auto& db = *db_of(call);
    // Two failures are told apart: the outer error is a failed read, an empty inner value is an id
    // with no row.
    auto found = db.get_user(target);
    if (!found) return Reply::error(found.error());
    if (!*found) return Reply::error("user not found");
    // Role and status are both parsed before the first write, so a misspelled status cannot leave
    // a new role behind it.
    std::optional<auth::UserRole> role;
    if (!p->role.empty()) {
        auto r = auth::parse_user_role(p->role);
        if (!r) return Reply::error(r.error());
        role = *r;
    }
    std::optional<auth::UserStatus> status;
    if (!p->status.empty()) {
        auto s = auth::parse_user_status(p->status);
        if (!s) return Reply::error(s.error());
        status = *s;
    }
    // Only an administrator reaches this with a role or status set. Sending their own current
    // values, admin and active, is let through; anything else would lock them out of these methods
    // by their own hand.
    if (self && ((role && *role != auth::UserRole::Admin) || (status && *status != auth::UserStatus::Active)))
        return Reply::error("You cannot lower your own role or suspend yourself");
    // Both this view and the name below point into the parameters, which must stay alive and
    // unchanged until update_user returns.
    std::optional<std::string_view> password;
    if (!p->password.empty()) {
        if (p->password.size() < MIN_PASSWORD)
            return Reply::error(fmt::format("Password must be at least {} characters", MIN_PASSWORD));
        // An administrator resetting someone else's password skips this proof. The email comes
        // from the stored row, not from the request, so the check is made against the account
        // being changed.
        if (self) {
            auto checked = db.verify_password((*found)->email, p->current_password, auth::LoginPeer{true});
            if (!checked) return Reply::error("Current password is incorrect");
        }
        password = p->password;
    }
    // An empty display name is ignored, so the old one stays.
    std::optional<std::string_view> name;
    if (call.params.has("display_name") && !p->display_name.empty()) name = p->display_name;
    // A change of one's own password spares the socket it came through; every other session ends.
    const std::uint64_t spare = self && password ? caller.session : 0;
    // Name, role and password go in one call, with nullopt for whatever was not asked for. Status
    // has a call of its own, made after this one succeeds.
    if (auto u = db.update_user(target, name, role, password, spare); !u) return Reply::error(u.error());
    if (status)
        if (auto s = db.set_user_status(target, *status); !s) return Reply::error(s.error());
    // A request that changes a password along with other fields is recorded as a password change,
    // under the action name shared with the server's endpoints.
    audit(db, call, password ? server::PASSWORD_CHANGE_ACTION : "user.update", target);
    // Read again so that the reply and the access token below carry the new role, name and status;
    // the row in found predates the change.
    auto after = db.get_user(target);
    if (!after || !*after) return Reply::error("user not found");
    json out{{"success", true}, {"user", user_json(db, **after)}};
    // The change ends every session of the user that signed in before it; the one that made it
    // goes on, with tokens issued after the change.
    if (password && self && call.app.jwt_config) {
        // If the bindings cannot be read, the access token is issued with an empty list of them
        // instead of being withheld.
        auto bindings = db.get_user_agents(target);
        const std::vector<auth::UserAgentBinding> bound = bindings ? std::move(*bindings) : std::vector<auth::UserAgentBinding>{};
        auto access = call.app.jwt_config->issue_access_token(**after, bound);
        auto refresh = call.app.jwt_config->issue_refresh_token(target);
        // The tokens go out as a pair or not at all. Failing to issue them is logged and not
        // returned as an error, because the password has already changed and an error would
        // suggest otherwise.
        if (access && refresh) {
            out["access_token"] = std::move(*access);
            out["refresh_token"] = std::move(*refresh);
        } else {
            // Asking an expected for its error while it holds a value is undefined, so the side
            // that failed is picked first; if both failed, the access token's error is the one
            // logged.
            log::error(USERS_TARGET, "The password changed but the session's new tokens could not be issued: {}",
                       access ? refresh.error() : access.error());
        }
    }
    return Reply::ok(std::move(out));
}

// Nothing is deleted: the user is marked suspended and audited under that word. An administrator
// can give them another status later through update.
Reply remove(MethodCall& call) {
    if (auto r = no_db(call)) return std::move(*r);
    auto p = call.params.read<UserFields>();
    if (!p) return std::move(p.error());
    if (p->user_id.empty()) return Reply::error(missing_param("user_id"));
    if (p->user_id == call.user->user_id) return Reply::error("You cannot remove yourself");
    auto& db = *db_of(call);
    if (auto s = db.set_user_status(p->user_id, auth::UserStatus::Suspended); !s) return Reply::error(s.error());
    audit(db, call, "user.suspend", p->user_id);
    return Reply::ok(json{{"success", true}, {"user_id", p->user_id}});
}

// Ends a user's access and hands their agents to another user, who keeps the higher of the two
// levels where they already had the agent.
Reply offboard(MethodCall& call) {
    if (auto r = no_db(call)) return std::move(*r);
    auto p = call.params.read<UserFields>();
    if (!p) return std::move(p.error());
    if (p->user_id.empty()) return Reply::error(missing_param("user_id"));
    if (p->user_id == call.user->user_id) return Reply::error("You cannot offboard yourself");
    // An empty transfer_to cannot match, since user_id was just checked to be non-empty. Without
    // this test the agents would be bound to the leaving user and then unbound again below.
    if (p->transfer_to == p->user_id) return Reply::error("Cannot transfer agents to the user being offboarded");
    auto& db = *db_of(call);
    auto leaving = db.get_user(p->user_id);
    if (!leaving || !*leaving) return Reply::error("user not found");
    // Taken once, before any change; both loops below walk this same list.
    auto bindings = db.get_user_agents(p->user_id);
    if (!bindings) return Reply::error(bindings.error());
    // Counts each binding handed over, including agents the heir already had. Without a transfer
    // target it stays 0 and the bindings are simply removed.
    std::size_t moved = 0;
    if (!p->transfer_to.empty()) {
        auto heir = db.get_user(p->transfer_to);
        if (!heir || !*heir) return Reply::error("transfer target not found");
        if ((*heir)->status != auth::UserStatus::Active) return Reply::error("transfer target is not active");
        auto held = db.get_user_agents(p->transfer_to);
        if (!held) return Reply::error(held.error());
        for (const auto& b : *bindings) {
            // A smaller AccessLevel number grants more. With the leaver at 2 and the heir at 1,
            // the heir is bound at 1 and loses nothing; with the leaver at 1 and the heir at 2,
            // the heir is raised to 1.
            auto level = b.access_level;
            for (const auto& h : *held)
                if (h.agent_name == b.agent_name && static_cast<int>(h.access_level) < static_cast<int>(level)) level = h.access_level;
            if (auto bound = db.bind_agent(p->transfer_to, b.agent_name, level); !bound) return Reply::error(bound.error());
            ++moved;
        }
    }
    // Unbinding starts only once every agent has been bound to the heir, so a failure part way
    // through the transfer leaves the leaver's own bindings in place.
    for (const auto& b : *bindings)
        if (auto gone = db.unbind_agent(p->user_id, b.agent_name); !gone) return Reply::error(gone.error());
    // The status comes last, so a user marked offboarded has had each listed binding removed
    // first.
    if (auto s = db.set_user_status(p->user_id, auth::UserStatus::Offboarded); !s) return Reply::error(s.error());
    audit(db, call, "user.offboard", p->user_id);
    return Reply::ok(json{{"agents_transferred", moved}, {"success", true}, {"user_id", p->user_id}});
}

// Shared by bind_agent and unbind_agent, so both refuse the same input with the same text. The
// error side is a finished reply that the caller returns as it is. The agent name is checked for
// its format alone.
std::expected<UserFields, Reply> binding_params(MethodCall& call) {
    auto p = call.params.read<UserFields>();
    if (!p) return std::unexpected(std::move(p.error()));
    if (p->user_id.empty()) return std::unexpected(Reply::error(missing_param("user_id")));
    if (p->agent_name.empty()) return std::unexpected(Reply::error(missing_param("agent_name")));
    if (!is_valid_agent_id(p->agent_name)) return std::unexpected(Reply::error(std::string(INVALID_AGENT_ID_FORMAT)));
    return std::move(*p);
}

Reply bind_agent(MethodCall& call) {
    if (auto r = no_db(call)) return std::move(*r);
    auto p = binding_params(call);
    if (!p) return std::move(p.error());
    // Leaving out the level grants the viewer one, so more access has to be asked for by name.
    auto level = auth::parse_access_level(p->access_level.empty() ? "viewer" : p->access_level);
    if (!level) return Reply::error(level.error());
    auto& db = *db_of(call);
    auto found = db.get_user(p->user_id);
    if (!found || !*found) return Reply::error("user not found");
    if (auto b = db.bind_agent(p->user_id, p->agent_name, *level); !b) return Reply::error(b.error());
    audit(db, call, "user.bind_agent", p->user_id);
    return Reply::ok(json{{"success", true}});
}

Reply unbind_agent(MethodCall& call) {
    if (auto r = no_db(call)) return std::move(*r);
    auto p = binding_params(call);
    if (!p) return std::move(p.error());
    auto& db = *db_of(call);
    if (auto b = db.unbind_agent(p->user_id, p->agent_name); !b) return Reply::error(b.error());
    audit(db, call, "user.unbind_agent", p->user_id);
    return Reply::ok(json{{"success", true}});
}

Reply audit_log(MethodCall& call) {
    if (auto r = no_db(call)) return std::move(*r);
    auto p = call.params.read<UserFields>();
    if (!p) return std::move(p.error());
    // The clamp is done in 64 bits before narrowing: a limit of 4294967296 becomes 500, where
    // casting first would have turned it into 0.
    const auto limit = static_cast<std::uint32_t>(std::min<std::uint64_t>(p->limit, AUDIT_MAX));
    // An empty filter becomes nullopt, which asks for entries of any user or any action. The views
    // point into the parameters, which outlive the query.
    auto rows = db_of(call)->query_audit_log(p->user_id.empty() ? std::nullopt : std::optional<std::string_view>(p->user_id),
                                             p->action.empty() ? std::nullopt : std::optional<std::string_view>(p->action), limit,
                                             static_cast<std::uint32_t>(std::min<std::uint64_t>(p->offset, 1'000'000)));
    if (!rows) return Reply::error(rows.error());
    json out = json::array();
    for (const auto& e : *rows)
        out.push_back({{"action", e.action},
                       {"detail", e.detail ? json(*e.detail) : json(nullptr)},
                       {"id", e.id},
                       {"ip", e.ip ? json(*e.ip) : json(nullptr)},
                       {"target", e.target ? json(*e.target) : json(nullptr)},
                       {"timestamp", e.timestamp},
                       {"user_id", e.user_id ? json(*e.user_id) : json(nullptr)}});
    // The values sent back are the clamped ones. A client asking for 9000 sees 500 here and must
    // step its offset by that to avoid skipping entries.
    return Reply::ok(json{{"entries", std::move(out)}, {"limit", limit}, {"offset", std::min<std::uint64_t>(p->offset, 1'000'000)}});
}

// The third column has to match what the handler touches: one that uses call.user, directly or
// through audit, needs User or Both, and one that reads parameters needs Params or Both. A handler
// that starts using either must have its row changed too. All are registered as blocking because
// they make database calls and wait for them.
constexpr MethodDef ROWS[] = {
    {"users.me", Gate::none(), Receives::User, blocking(me)},
    {"users.list", Gate::admin(), Receives::Nothing, blocking(list)},
    {"users.create", Gate::admin(), Receives::Both, blocking(create)},
    // Open: the handler lets a user change only their own name and password.
    {"users.update", Gate::none(), Receives::Both, blocking(update)},
    {"users.remove", Gate::admin(), Receives::Both, blocking(remove)},
    {"users.bind_agent", Gate::admin(), Receives::Both, blocking(bind_agent)},
    {"users.unbind_agent", Gate::admin(), Receives::Both, blocking(unbind_agent)},
    {"users.offboard", Gate::admin(), Receives::Both, blocking(offboard)},
    {"users.audit_log", Gate::admin(), Receives::Params, blocking(audit_log)},
};

}  // namespace users

std::span<const MethodDef> users_methods() { return rows_of<users::ROWS>(); }

}  // namespace vellomar::gateway::handlers
