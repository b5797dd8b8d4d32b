// The users methods: a user's own name and password, and what only administrators change.
#include "fixture.hpp"

#include "core/runtime.hpp"

#include <nlohmann/json.hpp>

using namespace gwtest;
using nlohmann::json;
namespace gh = vellomar::gateway::handlers;

namespace user_methods {

// Copies the user as given, not as stored now: after a change of role the caller must read the
// user again to get a context with the new one. Agent bindings are not filled in.
auth::UserContext context_of(const auth::User& u) {
    auth::UserContext c;
    c.user_id = u.id;
    c.email = u.email;
    c.role = u.role;
    return c;
}

// Runs the users methods in process, without sockets or logins. The order of the members matters:
// `state` is built from `home` and `clock`, and `add` needs `state`, so the two users have to be
// declared after it.
struct Users {
    vellomar::test::TempHome home;
    FakeClock clock;
    std::shared_ptr<gs::AppState> state = make_state(home, clock);
    vellomar::core::Runtime rt{1};
    auth::User admin = add("admin@x.test", auth::UserRole::Admin);
    auth::User employee = add("emp@x.test", auth::UserRole::Employee);

    // The result is dereferenced unchecked, so the address must not be taken yet. All users made
    // here start with the same password, which the tests below count on.
    auth::User add(const std::string& email, auth::UserRole role) {
        return *state->user_db->create_user(email, "Name", "old password", role);
    }
    // Dispatches the method as `who` and flattens the reply into `ok` with either `payload` or
    // `error`, so that tests can index it without looking into the optionals. The reply has to be
    // a response; for any other frame the pointer would be null.
    json call(const std::string& method, json params, const auth::User& who) {
        auto out = rt.block_on(gh::dispatch(*state, method, std::move(params), context_of(who)));
        auto* res = out.reply.response();
        if (res->ok) return json{{"ok", true}, {"payload", res->payload ? *res->payload : json()}};
        return json{{"ok", false}, {"error", res->error ? *res->error : json("")}};
    }
    // Checks against the stored password through the address. Any failure reads as false, whatever
    // its cause.
    bool logs_in(const auth::User& u, const std::string& password) {
        return state->user_db->verify_password(u.email, password, auth::LoginPeer{true}).has_value();
    }
};

}  // namespace user_methods

using namespace user_methods;

TEST(UsersUpdate, AUserChangesTheirOwnPasswordWithTheCurrentOne) {
    Users u;
    const auto wrong = u.call("users.update", json{{"password", "new password"}, {"current_password", "guess"}}, u.employee);
    EXPECT_EQ(wrong["error"], "Current password is incorrect");
    // The current password is right this time, so the length alone refuses it: `short` has 5
    // characters and 8 are needed.
    EXPECT_EQ(u.call("users.update", json{{"password", "short"}, {"current_password", "old password"}}, u.employee)["error"],
              "Password must be at least 8 characters");
    // Neither refusal may have written anything.
    EXPECT_TRUE(u.logs_in(u.employee, "old password"));

    const auto ok = u.call("users.update",
                           json{{"password", "new password"}, {"current_password", "old password"}, {"display_name", "Emma"}},
                           u.employee);
    ASSERT_TRUE(ok["ok"]) << ok;
    EXPECT_EQ(ok["payload"]["user"]["display_name"], "Emma");
    EXPECT_FALSE(u.logs_in(u.employee, "old password"));
    EXPECT_TRUE(u.logs_in(u.employee, "new password"));
    // Up to 10 entries are asked for so that a second one would show. One is expected: the two
    // refused attempts leave no entry for a change.
    auto audit = u.state->user_db->query_audit_log(u.employee.id, "user.password_change", 10);
    ASSERT_TRUE(audit);
    EXPECT_EQ(audit->size(), 1u);
}

TEST(UsersUpdate, OnlyAnAdministratorChangesOthersRolesAndStatus) {
    Users u;
    // The employee is already active, so the third case would change nothing and is still refused.
    // It's the presence of `role` or `status` that needs an administrator, not its effect.
    const std::pair<json, std::string> refused[] = {
        {json{{"user_id", u.admin.id}, {"display_name", "x"}}, "permission denied"},
        {json{{"role", "admin"}}, "permission denied"},
        {json{{"status", "active"}}, "permission denied"},
    };
    for (const auto& [params, text] : refused) EXPECT_EQ(u.call("users.update", params, u.employee)["error"], text) << params;

    const auto promoted = u.call("users.update", json{{"user_id", u.employee.id}, {"role", "manager"}}, u.admin);
    EXPECT_EQ(promoted["payload"]["user"]["role"], "manager");
    // An administrator resets another's password without knowing it, but not their own.
    EXPECT_TRUE(u.call("users.update", json{{"user_id", u.employee.id}, {"password", "reset password"}}, u.admin)["ok"]);
    EXPECT_TRUE(u.logs_in(u.employee, "reset password"));
    // Without `current_password` the answer is the same as for a wrong one. The exemption is for
    // other users' accounts, not for the role of the caller.
    EXPECT_EQ(u.call("users.update", json{{"password", "another one"}}, u.admin)["error"], "Current password is incorrect");
    EXPECT_EQ(u.call("users.update", json{{"role", "employee"}}, u.admin)["error"],
              "You cannot lower your own role or suspend yourself");
}

// Follows one account from creation to suspension. The later counts and log entries depend on the
// earlier calls, so a call added in between can shift them.
TEST(UsersAdministration, CreateBindListAndSuspend) {
    Users u;
    const auto made = u.call("users.create", json{{"email", "new@x.test"}, {"password", "long enough"}, {"role", "manager"}}, u.admin);
    ASSERT_TRUE(made["ok"]) << made;
    const auto id = made["payload"]["user"]["id"].get<std::string>();
    EXPECT_EQ(u.call("users.create", json{{"email", "e@x.test"}, {"password", "long enough"}, {"role", "boss"}}, u.admin)["error"],
              "unknown role: boss");
    // The name is refused for its capital letter; the same name in small letters is accepted
    // below.
    EXPECT_EQ(u.call("users.bind_agent", json{{"user_id", id}, {"agent_name", "Support"}}, u.admin)["error"],
              "Invalid agent_id format");
    ASSERT_TRUE(u.call("users.bind_agent", json{{"user_id", id}, {"agent_name", "support"}, {"access_level", "operator"}}, u.admin)["ok"]);

    // The test has only the new user's id, so the user is read back from the store to act as them.
    // The read can fail and can find nobody, hence the two layers to unwrap.
    const auto me = u.call("users.me", nullptr, *u.state->user_db->get_user(id).value());
    // The time of binding can't be known beforehand, so it is taken from the reply itself. The
    // comparison still requires it to be there, along with exactly one agent, its name and its
    // level.
    EXPECT_EQ(me["payload"]["agents"], (json::array({json{{"access_level", "operator"}, {"agent_name", "support"}, {"bound_at", me["payload"]["agents"][0]["bound_at"]}}})));
    EXPECT_EQ(u.call("users.list", nullptr, u.employee)["error"], "permission denied");
    // Administrator, employee and the new manager make 3. The creation refused for its role must
    // have left no user behind.
    EXPECT_EQ(u.call("users.list", nullptr, u.admin)["payload"]["users"].size(), 3u);

    ASSERT_TRUE(u.call("users.unbind_agent", json{{"user_id", id}, {"agent_name", "support"}}, u.admin)["ok"]);
    EXPECT_EQ(u.call("users.remove", json{{"user_id", u.admin.id}}, u.admin)["error"], "You cannot remove yourself");
    ASSERT_TRUE(u.call("users.remove", json{{"user_id", id}}, u.admin)["ok"]);
    // Removal keeps the row and only changes its status, so the id can still be looked up.
    EXPECT_EQ(u.state->user_db->get_user(id).value()->status, auth::UserStatus::Suspended);
    // The newest entry comes first, so the removal just made heads the list. `user_id` there is
    // the administrator who acted, not the user who was suspended.
    const auto log = u.call("users.audit_log", json{{"limit", 2}}, u.admin)["payload"]["entries"];
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["action"], "user.suspend");
    EXPECT_EQ(log[0]["user_id"], u.admin.id);
    // Pages: the next one starts where this one ended, and none is longer than 500.
    const auto next = u.call("users.audit_log", json{{"limit", 1}, {"offset", 1}}, u.admin)["payload"];
    // One entry from offset 1 has to be the second of the list read before. That holds only as
    // long as reading the log adds no entry of its own, which would move everything by one.
    EXPECT_EQ(next["entries"][0]["id"], log[1]["id"]);
    // The limit in the payload is the one applied: 100,000 asked, 500 used.
    EXPECT_EQ(u.call("users.audit_log", json{{"limit", 100'000}}, u.admin)["payload"]["limit"], 500);
}

// A password change ends the user's other sessions and keeps the one that made it: its reply
// carries tokens that renew after the change. An administrator's reset of another user's password
// hands the administrator no tokens of that user.
TEST(UsersUpdate, APasswordChangeEndsTheOlderSessionsAndKeepsItsOwn) {
    Gateway g;
    const auto user = g.add_user("e@x.test", auth::UserRole::Employee, "old password");
    const auto admin = g.add_user("a@x.test", auth::UserRole::Admin, "admin password");
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Dated 10 seconds to either side of the change, so the outcome doesn't hang on which second
    // the change falls in. The direct dispatch and the HTTP calls share one state, which is how
    // the change reaches `/api/refresh`.
    const auto before = *g.state->jwt_config->issue_refresh_token_at(user.id, now - 10);
    const auto after = *g.state->jwt_config->issue_refresh_token_at(user.id, now + 10);
    auto refresh = [&](const std::string& token) { return g.post_json("/api/refresh", json{{"refresh_token", token}}.dump()).status; };
    // Shows that the token was good until the change, so the 401 below can only come from it.
    EXPECT_EQ(refresh(before), 200);

    vellomar::core::Runtime rt{1};
    auto out = rt.block_on(gh::dispatch(*g.state, "users.update", json{{"password", "new password"}, {"current_password", "old password"}},
                                        context_of(user)));
    ASSERT_TRUE(out.reply.response()->ok);
    EXPECT_EQ(refresh(before), 401);
    EXPECT_EQ(refresh(after), 200);
    const auto payload = *out.reply.response()->payload;
    ASSERT_TRUE(payload.contains("refresh_token")) << payload;
    // This token was issued at about the moment of the change, so a cutoff that also took in
    // tokens of that moment would sign out the session it is meant to keep.
    EXPECT_EQ(refresh(payload["refresh_token"]), 200) << "the changing session is kept";
    const auto access = g.state->jwt_config->verify_access_token(payload["access_token"].get<std::string>());
    ASSERT_TRUE(access);
    EXPECT_EQ(access->sub, user.id);

    auto reset = rt.block_on(gh::dispatch(*g.state, "users.update", json{{"user_id", user.id}, {"password", "reset password"}},
                                          context_of(admin)));
    ASSERT_TRUE(reset.reply.response()->ok);
    const auto reset_payload = *reset.reply.response()->payload;
    EXPECT_FALSE(reset_payload.contains("refresh_token")) << reset_payload;
    EXPECT_FALSE(reset_payload.contains("access_token")) << reset_payload;
}

// The heir lacks `support` and receives it as operator. On `ops` the heir is already owner and the
// leaver only a viewer, so the higher level stays and isn't overwritten.
TEST(UsersAdministration, OffboardingHandsTheAgentsOnAndKeepsTheHigherLevel) {
    Users u;
    auto& db = *u.state->user_db;
    const auto heir = u.add("heir@x.test", auth::UserRole::Employee);
    ASSERT_TRUE(db.bind_agent(u.employee.id, "support", auth::AccessLevel::Operator));
    ASSERT_TRUE(db.bind_agent(u.employee.id, "ops", auth::AccessLevel::Viewer));
    ASSERT_TRUE(db.bind_agent(heir.id, "ops", auth::AccessLevel::Owner));
    // The target is looked up before anything is changed: after this refusal the user is still
    // active.
    EXPECT_EQ(u.call("users.offboard", json{{"user_id", u.employee.id}, {"transfer_to", "nobody"}}, u.admin)["error"],
              "transfer target not found");
    EXPECT_EQ(db.get_user(u.employee.id).value()->status, auth::UserStatus::Active);

    const auto done = u.call("users.offboard", json{{"user_id", u.employee.id}, {"transfer_to", heir.id}}, u.admin);
    ASSERT_TRUE(done["ok"]) << done;
    // `ops` counts as transferred although the heir's level on it stays as it was.
    EXPECT_EQ(done["payload"]["agents_transferred"], 2);
    EXPECT_EQ(db.get_user(u.employee.id).value()->status, auth::UserStatus::Offboarded);
    EXPECT_TRUE(db.get_user_agents(u.employee.id)->empty());
    std::map<std::string, auth::AccessLevel> held;
    // Kept in a variable of its own: a loop over the dereferenced temporary would run on a result
    // already destroyed. The map makes the comparison independent of the order of the rows.
    const auto bound = db.get_user_agents(heir.id);
    for (const auto& b : *bound) held[b.agent_name] = b.access_level;
    EXPECT_EQ(held, (std::map<std::string, auth::AccessLevel>{{"ops", auth::AccessLevel::Owner}, {"support", auth::AccessLevel::Operator}}));
}
