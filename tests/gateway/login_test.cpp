#include "fixture.hpp"

#include "core/runtime.hpp"
#include "gateway/server/endpoints.hpp"

#include <nlohmann/json.hpp>

using namespace gwtest;
using nlohmann::json;

namespace {

std::string creds(const std::string& email, const std::string& password) {
    return json{{"email", email}, {"password", password}}.dump();
}

}  // namespace

TEST(LoginEndpoints, LoginAnswersAndRateLimit) {
    Gateway g;
    g.add_user("ann@x.test");
    // The body reader refuses before the limiter counts anything.
    auto form = testnet::http_call(g.port(), "POST", "/api/login", {{"content-type", "application/x-www-form-urlencoded"}},
                                   "email=ann@x.test&password=x");
    EXPECT_EQ(form.status, 415);
    EXPECT_EQ(g.post_json("/api/login", "{nope").status, 400);
    // A body cut off inside the password: the syntax error never quotes it back.
    auto cut = g.post_json("/api/login", R"({"email":"ann@x.test","password":"vlm_cutoff-secret)");
    EXPECT_EQ(cut.status, 400);
    EXPECT_NE(cut.body.find("Failed to parse the request body as JSON: "), std::string::npos) << cut.body;
    EXPECT_EQ(cut.body.find("cutoff-secret"), std::string::npos) << cut.body;
    EXPECT_EQ(g.post_json("/api/login", R"({"email":"ann@x.test"})").status, 422);

    auto wrong = g.post_json("/api/login", creds("ann@x.test", "bad"));
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.body, R"({"error":"invalid email or password"})");
    EXPECT_EQ(wrong.header("content-type"), "application/json");

    auto ok = g.post_json("/api/login", creds("ann@x.test", "correct horse"));
    ASSERT_EQ(ok.status, 200) << ok.body;
    auto body = json::parse(ok.body);
    EXPECT_TRUE(body["access_token"].is_string());
    EXPECT_TRUE(body["refresh_token"].is_string());
    EXPECT_EQ(body["user"]["status"], "active");
    EXPECT_TRUE(body["user"]["last_login"].is_null());
    EXPECT_FALSE(body["user"].contains("password_hash"));
    std::vector<std::string> keys;
    for (auto& [k, v] : body["user"].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "display_name", "email", "id", "last_login", "role", "status", "updated_at"}));

    auto second = json::parse(g.post_json("/api/login", creds("ann@x.test", "correct horse")).body);
    EXPECT_TRUE(second["user"]["last_login"].is_string());

    // A successful sign-in cleared the count; five failures from this address lock it out here,
    // even with the right password, until the window ends.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(g.post_json("/api/login", creds("ann@x.test", "bad")).status, 401);
    auto limited = g.post_json("/api/login", creds("ann@x.test", "correct horse"));
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.body, R"({"error":"too many login attempts, try again in 15 minutes"})");
    EXPECT_EQ(g.post_json("/api/login", creds("ANN@x.test", "bad")).status, 401);  // another key
    g.clock.advance(std::chrono::seconds(901));
    EXPECT_EQ(g.post_json("/api/login", creds("ann@x.test", "correct horse")).status, 200);
}

// A failed sign-in is in the audit the Security page reads: which e-mail was tried and from
// where, never the password, and not why it failed (unknown e-mail or wrong password).
TEST(LoginEndpoints, FailedSignInsAreAudited) {
    Gateway g;
    g.add_user("ann@x.test");
    EXPECT_EQ(g.post_json("/api/login", creds("ann@x.test", "guess-one")).status, 401);
    EXPECT_EQ(g.post_json("/api/login", creds("nobody@x.test", "guess-two")).status, 401);
    EXPECT_EQ(g.post_json("/api/login", creds("ann@x.test", "correct horse")).status, 200);
    auto failed = g.state->user_db->query_audit_log(std::nullopt, "login_failed", 10);
    ASSERT_TRUE(failed);
    std::vector<std::string> seen;
    for (const auto& e : *failed) {
        seen.push_back(e.target.value_or("") + " " + e.ip.value_or("") + " " + e.detail.value_or("") + e.user_id.value_or(""));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"email=nobody@x.test 127.0.0.1 ", "email=ann@x.test 127.0.0.1 "}));
}

TEST(LoginEndpoints, FailuresFromOneAddressNeverLockAnotherOut) {
    Gateway g;
    g.add_user("ann@x.test");
    auto login = gs::handle_login(g.state);
    vellomar::core::Runtime rt(1);
    auto attempt = [&](std::string ip, std::string password) {
        vellomar::net::HttpRequest req;
        req.method = "POST";
        req.headers = {{"content-type", "application/json"}};
        req.body = creds("ann@x.test", password);
        vellomar::net::RequestContext ctx{std::move(ip), 40000, false};
        return rt.block_on(login(req, ctx)).status;
    };
    for (int i = 0; i < 5; ++i) EXPECT_EQ(attempt("198.51.100.7", "bad"), 401);
    EXPECT_EQ(attempt("198.51.100.7", "correct horse"), 429);
    // The owner at another address signs in, more than once (several tabs).
    for (int i = 0; i < 7; ++i) EXPECT_EQ(attempt("203.0.113.4", "correct horse"), 200);
    // Four failures and a success leave that address a fresh count of five.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(attempt("203.0.113.5", "bad"), 401);
    EXPECT_EQ(attempt("203.0.113.5", "correct horse"), 200);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(attempt("203.0.113.5", "bad"), 401);
    EXPECT_EQ(attempt("203.0.113.5", "correct horse"), 429);
}

TEST(LoginEndpoints, RefreshAndMe) {
    Gateway g;
    auto ann = g.add_user("ann@x.test", auth::UserRole::Manager);
    ASSERT_TRUE(g.state->user_db->bind_agent(ann.id, "helper", auth::AccessLevel::Operator));
    auto login = json::parse(g.post_json("/api/login", creds("ann@x.test", "correct horse")).body);
    const std::string access = login["access_token"], refresh = login["refresh_token"];

    auto r = g.post_json("/api/refresh", json{{"refresh_token", refresh}}.dump());
    ASSERT_EQ(r.status, 200);
    auto rb = json::parse(r.body);
    EXPECT_EQ(rb.size(), 1u);
    auto claims = g.state->jwt_config->verify_access_token(rb["access_token"].get<std::string>());
    ASSERT_TRUE(claims);
    EXPECT_EQ(claims->access_levels.at("helper"), "operator");

    auto wrong_kind = g.post_json("/api/refresh", json{{"refresh_token", access}}.dump());
    EXPECT_EQ(wrong_kind.status, 401);
    EXPECT_EQ(wrong_kind.body, R"({"error":"invalid or expired refresh token"})");

    auto me = testnet::http_call(g.port(), "GET", "/api/me", {{"authorization", "Bearer " + access}});
    ASSERT_EQ(me.status, 200);
    auto mb = json::parse(me.body);
    EXPECT_EQ(mb["user"]["email"], "ann@x.test");
    ASSERT_EQ(mb["bindings"].size(), 1u);
    EXPECT_EQ(mb["bindings"][0]["agent_name"], "helper");
    EXPECT_EQ(mb["bindings"][0]["access_level"], "operator");

    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
        std::string body;
    };
    for (const auto& c : std::vector<Case>{
             {{}, 401, R"({"error":"missing Authorization header"})"},
             {{{"authorization", "bearer " + access}}, 401, R"({"error":"missing Authorization header"})"},
             {{{"authorization", "Bearer " + refresh}}, 401, R"({"error":"invalid or expired token"})"},
         }) {
        auto res = testnet::http_call(g.port(), "GET", "/api/me", c.headers);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, c.body);
    }

    // A suspended user keeps what an earlier token shows but cannot renew it.
    ASSERT_TRUE(g.state->user_db->set_user_status(ann.id, auth::UserStatus::Suspended));
    EXPECT_EQ(g.post_json("/api/login", creds("ann@x.test", "correct horse")).status, 401);
    auto inactive = g.post_json("/api/refresh", json{{"refresh_token", refresh}}.dump());
    EXPECT_EQ(inactive.body, R"({"error":"user not found or inactive"})");
    EXPECT_EQ(testnet::http_call(g.port(), "GET", "/api/me", {{"authorization", "Bearer " + access}}).status, 200);

    auto ghost = *g.state->jwt_config->issue_access_token(auth::User{.id = "no-such-id", .email = "g@x"}, {});
    auto gone = testnet::http_call(g.port(), "GET", "/api/me", {{"authorization", "Bearer " + ghost}});
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body, R"({"error":"user not found"})");
}

TEST(LoginEndpoints, RefreshIsLimitedPerAddress) {
    Gateway g;
    for (int i = 0; i < 10; ++i) EXPECT_EQ(g.post_json("/api/refresh", R"({"refresh_token":"x"})").status, 401);
    auto limited = g.post_json("/api/refresh", R"({"refresh_token":"x"})");
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.body, R"({"error":"too many refresh attempts"})");
}
