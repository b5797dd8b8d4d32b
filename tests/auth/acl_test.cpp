/*
 * Fixes who may do what: roles are ranked, agents are opened by per-user access levels, and an
 * administrator passes both checks without bindings. Contexts are built by hand through ctx or
 * from token claims, then given to the check functions. A refusal reads "permission denied"
 * without saying which rule failed. The last tests cover the gateway without credentials and the
 * exact spelling of the enum texts that claims and database rows are parsed from.
 */
#include "auth/acl.hpp"
#include "auth/db.hpp"
#include "core/log.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vellomar::auth {
namespace {

// The id and email are fixed because the checks made with these contexts turn on the role and the
// access map.
UserContext ctx(UserRole role, std::map<std::string, AccessLevel> access = {}) {
    return UserContext{"u1", "u@x", role, std::move(access)};
}

TEST(Acl, RoleRanks) {
    struct Case { UserRole have, need; bool pass; };
    using R = UserRole;
    // These rows are the full three by three table less Employee for Employee's own repeats: a
    // role passes for itself and for the ones ranked below it, Admin over Manager over Employee.
    for (auto c : {Case{R::Admin, R::Admin, true}, Case{R::Admin, R::Employee, true},
                   Case{R::Manager, R::Admin, false}, Case{R::Manager, R::Manager, true},
                   Case{R::Manager, R::Employee, true}, Case{R::Employee, R::Admin, false},
                   Case{R::Employee, R::Manager, false}, Case{R::Employee, R::Employee, true}}) {
        auto r = require_role(ctx(c.have), c.need);
        EXPECT_EQ(bool(r), c.pass) << to_string(c.have) << " for " << to_string(c.need);
        if (!r) {
            EXPECT_EQ(r.error(), "permission denied");
        }
    }
}

TEST(Acl, AgentAccessLevels) {
    using L = AccessLevel;
    // Levels are ranked Owner, Operator, Viewer, and the higher one includes the lower. With
    // Operator on nova the employee passes for Viewer and Operator but not for Owner.
    auto employee = ctx(UserRole::Employee, {{"nova", L::Operator}, {"vega", L::Viewer}});
    auto manager = ctx(UserRole::Manager, {{"nova", L::Owner}});
    struct Case { const UserContext* who; const char* agent; L need; bool pass; };
    // An agent without an entry is closed even to Viewer, and being a manager does not open it.
    // Names are compared exactly, so "Nova" finds no entry for "nova".
    for (auto c : {Case{&employee, "nova", L::Viewer, true}, Case{&employee, "nova", L::Operator, true},
                   Case{&employee, "nova", L::Owner, false}, Case{&employee, "vega", L::Operator, false},
                   Case{&employee, "orion", L::Viewer, false}, Case{&employee, "Nova", L::Viewer, false},
                   Case{&manager, "nova", L::Owner, true}, Case{&manager, "vega", L::Viewer, false}}) {
        auto r = require_agent_access(*c.who, c.agent, c.need);
        EXPECT_EQ(bool(r), c.pass) << to_string(c.who->role) << " " << c.agent << " " << to_string(c.need);
        if (!r) {
            EXPECT_EQ(r.error(), "permission denied");
        }
    }
    // An administrator's access map is empty here, and the agent need not exist or even have a
    // name.
    auto admin = ctx(UserRole::Admin);
    for (auto level : {L::Owner, L::Operator, L::Viewer}) {
        EXPECT_TRUE(require_agent_access(admin, "exists-nowhere", level));
        EXPECT_TRUE(require_agent_access(admin_fallback(), "", level));
    }
    EXPECT_TRUE(require_role(admin_fallback(), UserRole::Admin));
}

TEST(Acl, AgentIdParameter) {
    // The binding under the empty name lets an empty agent_id pass the access check, which shows
    // that present but empty is not treated as missing.
    auto employee = ctx(UserRole::Employee, {{"nova", AccessLevel::Owner}, {"", AccessLevel::Viewer}});
    struct Case { const char* params; std::string want; };
    for (const auto& c : {Case{R"({"agent_id":"nova"})", "nova"}, Case{R"({"agent_id":""})", ""},
                          Case{R"({"agent_id":"orion"})", "permission denied"},
                          Case{R"({"agent_id":5})", "missing agent_id parameter"},
                          Case{R"({"agent":"nova"})", "missing agent_id parameter"},
                          Case{R"(["nova"])", "missing agent_id parameter"},
                          Case{"null", "missing agent_id parameter"}}) {
        auto r = extract_and_check_agent(employee, nlohmann::json::parse(c.params), AccessLevel::Viewer);
        // The agent name and the error are folded into one string, so a single column can hold
        // either outcome.
        EXPECT_EQ(r ? *r : r.error(), c.want) << c.params;
    }
}

TEST(Acl, ContextFromClaims) {
    // The level "OWNER" is not an exact enum text. It falls back to Viewer, the lowest level, with
    // one log line, while "operator" parses silently.
    Claims claims{"u9", "e@x", "manager", {"nova"}, {{"nova", "operator"}, {"vega", "OWNER"}}, 0, 0, "access"};
    log::Capture logs;
    auto context = from_claims(claims);
    ASSERT_TRUE(context) << context.error();
    EXPECT_EQ(context->user_id, "u9");
    EXPECT_EQ(context->email, "e@x");
    EXPECT_EQ(context->role, UserRole::Manager);
    EXPECT_EQ(context->agent_access,
              (std::map<std::string, AccessLevel>{{"nova", AccessLevel::Operator}, {"vega", AccessLevel::Viewer}}));
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("invalid access_level in JWT, defaulting to Viewer"), std::string::npos);

    // The agents come from access_levels alone.
    claims.access_levels.clear();
    EXPECT_TRUE(from_claims(claims)->agent_access.empty());

    // An unknown role refuses the whole context, unlike an unknown level, which is only lowered.
    claims.role = "Admin";
    EXPECT_EQ(from_claims(claims).error(), "invalid role in JWT: unknown role: Admin");
}

TEST(Acl, VisibleAgentsAndTheSystemContext) {
    // nullopt stands for no restriction, so the administrator's single entry does not narrow the
    // view. An empty list, as for the employee below, means that no agent is visible.
    EXPECT_EQ(visible_agents(ctx(UserRole::Admin, {{"nova", AccessLevel::Viewer}})), std::nullopt);
    auto none = visible_agents(ctx(UserRole::Employee));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    auto some = visible_agents(ctx(UserRole::Manager, {{"nova", AccessLevel::Viewer}, {"vega", AccessLevel::Owner}}));
    ASSERT_TRUE(some);
    // The order of the names is not part of the contract, so they are sorted before comparing.
    std::sort(some->begin(), some->end());
    EXPECT_EQ(*some, (std::vector<std::string>{"nova", "vega"}));

    auto system = admin_fallback();
    EXPECT_EQ(system.user_id, "system");
    EXPECT_EQ(system.email, DEFAULT_ADMIN_EMAIL);
    EXPECT_EQ(system.role, UserRole::Admin);
    EXPECT_TRUE(system.agent_access.empty());
}

TEST(Acl, CredentiallessAdministratorOnlyOnAnOpenGatewayFromLoopback) {
    struct Case { OpenGatewayCheck check; bool allowed; };
    // The first row is the one that passes. Each later row flips a single flag of it, so every
    // condition is shown to refuse on its own.
    for (auto c : {Case{{false, false, false, true}, true}, Case{{false, false, false, false}, false},
                   Case{{true, false, false, true}, false}, Case{{false, true, false, true}, false},
                   Case{{false, false, true, true}, false}}) {
        EXPECT_EQ(open_gateway_admin_allowed(c.check), c.allowed)
            << c.check.has_static_token << c.check.has_key << c.check.has_users << c.check.peer_is_loopback;
    }
}

TEST(Models, EnumTextsParseExactly) {
    EXPECT_EQ(parse_user_role("manager"), UserRole::Manager);
    EXPECT_EQ(parse_user_status("offboarded"), UserStatus::Offboarded);
    EXPECT_EQ(parse_access_level("operator"), AccessLevel::Operator);
    // The input is not trimmed, and the message repeats it as given, hence the two spaces.
    EXPECT_EQ(parse_user_role(" admin").error(), "unknown role:  admin");
    EXPECT_EQ(parse_user_status("Active").error(), "unknown status: Active");
    EXPECT_EQ(parse_access_level("").error(), "unknown access level: ");
    for (auto r : {UserRole::Admin, UserRole::Manager, UserRole::Employee}) EXPECT_EQ(parse_user_role(to_string(r)), r);
}

}  // namespace
}  // namespace vellomar::auth
