#include "fixture.hpp"

#include "core/runtime.hpp"
#include "gateway/server/endpoints.hpp"

#include "auth/login_async.hpp"
#include "gateway/server/rate_limit.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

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
// where, never the password, and not why it failed (unknown e-mail or wrong password). The
// failures of one address in one minute are one row with their count.
TEST(LoginEndpoints, FailedSignInsAreAudited) {
    Gateway g;
    g.add_user("ann@x.test");
    const auto minute = [] { return std::chrono::floor<std::chrono::minutes>(std::chrono::system_clock::now()); };
    const auto started = minute();
    EXPECT_EQ(g.post_json("/api/login", creds("ann@x.test", "guess-one")).status, 401);
    EXPECT_EQ(g.post_json("/api/login", creds("nobody@x.test", "guess-two")).status, 401);
    const bool one_minute = minute() == started;
    EXPECT_EQ(g.post_json("/api/login", creds("ann@x.test", "correct horse")).status, 200);
    auto failed = g.state->user_db->query_audit_log(std::nullopt, "login_failed", 10);
    ASSERT_TRUE(failed);
    std::vector<std::string> seen;
    for (const auto& e : *failed) {
        seen.push_back(e.target.value_or("") + " " + e.ip.value_or("") + " " + e.detail.value_or("") + e.user_id.value_or(""));
    }
    if (one_minute) EXPECT_EQ(seen, (std::vector<std::string>{"email=nobody@x.test 127.0.0.1 failures=2"}));
    else EXPECT_EQ(seen, (std::vector<std::string>{"email=nobody@x.test 127.0.0.1 failures=1", "email=ann@x.test 127.0.0.1 failures=1"}));
}

namespace {

// Sign-ins straight through the handler, from any address.
struct DirectLogin {
    explicit DirectLogin(const Gateway& g) : login(gs::handle_login(g.state)) {}
    vellomar::net::HttpRequest request(const std::string& email, const std::string& password) const {
        vellomar::net::HttpRequest req;
        req.method = "POST";
        req.headers = {{"content-type", "application/json"}};
        req.body = creds(email, password);
        return req;
    }
    int operator()(std::string ip, const std::string& email, const std::string& password) {
        auto req = request(email, password);
        vellomar::net::RequestContext ctx{std::move(ip), 40000, false};
        return rt.block_on(login(req, ctx)).status;
    }
    vellomar::net::Handler login;
    vellomar::core::Runtime rt{1};
};

}  // namespace

// One address cycling e-mails is limited by its address whatever e-mails it names, its failures
// fill one audit row a minute, and another address's correct sign-in goes through at once, also
// while the first keeps the sign-in lane as busy as it can.
TEST(LoginEndpoints, OneAddressCyclingEMailsIsLimitedWhileAnotherSignsIn) {
    Gateway g;
    g.add_user("ann@x.test");
    DirectLogin attempt(g);
    const std::string attacker = "198.51.100.7";
    const auto minute = [] { return std::chrono::floor<std::chrono::minutes>(std::chrono::system_clock::now()); };
    const auto started = minute();
    const auto limit = gs::RateLimiter::LOGIN_ADDRESS.limit;
    for (std::uint32_t i = 0; i < limit; ++i) ASSERT_EQ(attempt(attacker, fmt::format("guess-{}@x.test", i), "pw"), 401) << i;
    const auto minutes = (minute() - started).count() + 1;
    EXPECT_EQ(attempt(attacker, "guess-fresh@x.test", "pw"), 429);
    EXPECT_EQ(attempt("::ffff:" + attacker, "guess-mapped@x.test", "pw"), 429) << "the same address written v4-mapped";
    EXPECT_EQ(attempt("203.0.113.4", "ann@x.test", "correct horse"), 200);
    // Its successes take back only their own attempt: the failures still count.
    EXPECT_EQ(attempt("203.0.113.4", "ann@x.test", "bad"), 401);

    auto rows = g.state->user_db->query_audit_log(std::nullopt, "login_failed", 100);
    ASSERT_TRUE(rows);
    std::size_t from_attacker = 0;
    std::uint32_t failures = 0;
    for (const auto& e : *rows) {
        if (e.ip != attacker) continue;
        ++from_attacker;
        const auto detail = e.detail.value_or("");
        EXPECT_TRUE(detail.starts_with("failures=")) << detail;
        failures += detail.starts_with("failures=") ? static_cast<std::uint32_t>(std::stoul(detail.substr(9))) : 1;
    }
    EXPECT_EQ(failures, limit) << "every failure counted, the refused attempts not";
    EXPECT_LE(from_attacker, static_cast<std::size_t>(minutes)) << "one row per minute";
    EXPECT_EQ((*rows)[0].target, "email=ann@x.test") << "the newest failure first";

    // Eight sign-ins at once from one address hold only its share of the lane: the correct one
    // from another address, started after them, is served, not told the lane is busy.
    boost::asio::io_context io;
    std::vector<vellomar::net::HttpRequest> requests;
    std::vector<vellomar::net::RequestContext> contexts;
    for (int i = 0; i < 8; ++i) {
        requests.push_back(attempt.request(fmt::format("flood-{}@x.test", i), "pw"));
        contexts.push_back({"198.51.100.8", 40000, false});
    }
    requests.push_back(attempt.request("ann@x.test", "correct horse"));
    contexts.push_back({"203.0.113.9", 40000, false});
    std::vector<int> status(requests.size(), 0);
    for (std::size_t i = 0; i < requests.size(); ++i)
        boost::asio::co_spawn(io, attempt.login(requests[i], contexts[i]),
                              [&status, i](std::exception_ptr, vellomar::net::HttpResponse r) { status[i] = r.status; });
    io.run();
    EXPECT_EQ(status.back(), 200);
    EXPECT_EQ(std::count(status.begin(), status.end() - 1, 401), std::ptrdiff_t(auth::ARGON2_PER_ADDRESS)) << "its share ran";
    EXPECT_EQ(std::count(status.begin(), status.end() - 1, 429), std::ptrdiff_t(8 - auth::ARGON2_PER_ADDRESS)) << "the rest waits";
}

TEST(LoginAddressKey, CountsAnIPv6BlockAsOneAddress) {
    struct Case {
        std::string_view ip, key;
    };
    for (auto [ip, key] : {Case{"198.51.100.7", "198.51.100.7"},
                           {"::ffff:198.51.100.7", "198.51.100.7"},
                           {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
                           {"2001:db8:1:2:ffff:eeee:dddd:cccc", "2001:db8:1:2::/64"},
                           {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
                           {"::1", "::/64"},
                           {"not an address", "not an address"}})
        EXPECT_EQ(gs::login_address_key(ip), key) << ip;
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

    // A suspended user can neither renew a token nor read anything with an earlier one.
    ASSERT_TRUE(g.state->user_db->set_user_status(ann.id, auth::UserStatus::Suspended));
    EXPECT_EQ(g.post_json("/api/login", creds("ann@x.test", "correct horse")).status, 401);
    auto inactive = g.post_json("/api/refresh", json{{"refresh_token", refresh}}.dump());
    EXPECT_EQ(inactive.body, R"({"error":"user not found or inactive"})");
    auto earlier = testnet::http_call(g.port(), "GET", "/api/me", {{"authorization", "Bearer " + access}});
    EXPECT_EQ(earlier.status, 401);
    EXPECT_EQ(earlier.body, R"({"error":"invalid or expired token"})");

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

// A stolen refresh token issued before its user's password change renews no more, however many
// changes other users make after it (an employee can make a thousand of their own in minutes).
// A demotion leaves the refresh token as it was: it renews, with the new role.
TEST(LoginEndpoints, APasswordChangeRevokesByTheUsersOwnTimeWhateverOthersDo) {
    Gateway g;
    const auto victim = g.add_user("victim@x.test", auth::UserRole::Manager);
    const auto other = g.add_user("other@x.test", auth::UserRole::Employee);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const auto stolen = *g.state->jwt_config->issue_refresh_token_at(victim.id, now - 5);
    auto refresh = [&](const std::string& token) { return g.post_json("/api/refresh", json{{"refresh_token", token}}.dump()); };
    ASSERT_EQ(refresh(stolen).status, 200);

    ASSERT_TRUE(g.state->user_db->update_user(victim.id, std::nullopt, std::nullopt, "a new password"));
    ASSERT_TRUE(g.state->user_db->log_action(victim.id, "user.password_change", victim.id, std::nullopt, std::nullopt));
    EXPECT_EQ(refresh(stolen).status, 401);
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(g.state->user_db->log_action(other.id, "user.password_change", other.id, std::nullopt, std::nullopt));
    const auto after = refresh(stolen);
    EXPECT_EQ(after.status, 401);
    EXPECT_EQ(after.body, R"({"error":"invalid or expired refresh token"})");

    const auto later = *g.state->jwt_config->issue_refresh_token_at(victim.id, now + 5);
    ASSERT_TRUE(g.state->user_db->update_user(victim.id, std::nullopt, auth::UserRole::Employee, std::nullopt));
    const auto renewed = refresh(later);
    ASSERT_EQ(renewed.status, 200) << renewed.body;
    auto claims = g.state->jwt_config->verify_access_token(json::parse(renewed.body)["access_token"].get<std::string>());
    ASSERT_TRUE(claims);
    EXPECT_EQ(claims->role, "employee");
    const auto me = testnet::http_call(g.port(), "GET", "/api/me", {{"authorization", "Bearer " + json::parse(renewed.body)["access_token"].get<std::string>()}});
    EXPECT_EQ(me.status, 200) << me.body;
}

// An e-mail longer than an address can be is refused before anything is counted or kept: forty of
// a megabyte each from one address leave no key in the limiters and no mark on the address, whose
// next correct sign-in goes through.
TEST(LoginEndpoints, AnEMailLongerThanAnAddressCountsAndKeepsNothing) {
    Gateway g;
    g.add_user("ann@x.test");
    const std::string huge(1'000'000, 'e');
    for (const auto& email : {std::string(255, 'a'), huge + "@x.test"}) {
        for (int i = 0; i < 20; ++i) {
            const auto r = g.post_json("/api/login", creds(email + std::to_string(i), "bad"));
            ASSERT_EQ(r.status, 400) << r.body;
            EXPECT_EQ(r.body, R"x({"error":"email is longer than an address can be (254 bytes at most)"})x");
        }
    }
    EXPECT_EQ(g.state->login_limiter->size(), 0u);
    EXPECT_EQ(g.state->login_address_limiter->size(), 0u);
    EXPECT_EQ(g.post_json("/api/login", creds("ann@x.test", "correct horse")).status, 200);
    // An address of the longest length is an address: counted and answered as any other.
    EXPECT_EQ(g.post_json("/api/login", creds(std::string(246, 'b') + "@x.test", "bad")).status, 401);
}

// The limiter is bounded by its count of keys whatever they are: past it the oldest windows go
// first, and a key still counting keeps its count.
TEST(RateLimiterBound, KeepsAtMostItsCountOldestWindowsFirst) {
    FakeClock clock;
    gs::RateLimiter limiter(gs::RateLimiter::Settings{std::chrono::seconds(900), 2, 100}, clock.fn());
    for (int i = 0; i < 99; ++i) limiter.check(fmt::format("old-{}", i));
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(limiter.check("recent"));
    ASSERT_TRUE(limiter.check("recent"));
    for (int i = 0; i < 10'000; ++i) {
        limiter.check(fmt::format("spray-{}", i));
        ASSERT_LE(limiter.size(), 100u);
        if (i == 50) EXPECT_FALSE(limiter.check("recent")) << "still counted past the first evictions";
    }
    EXPECT_EQ(limiter.size(), 100u);
}
