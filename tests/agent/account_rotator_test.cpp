// Choosing a model account: strategies, cooldowns, budgets, expiry and health on a clock the test
// moves; the environment handed to a `claude` child; loading config.toml and its fallbacks.
#include "agent/account_rotator.hpp"
#include "claude_fake.hpp"
#include "core/agent_config/toml_tree.hpp"
#include "core/log.hpp"
#include "security/config_crypto.hpp"
#include "support/log_level.hpp"

#include <gtest/gtest.h>

#include <sstream>

using namespace vellomar;
using agent::Account;
using agent::AccountRotator;
using agent::AuthMethod;
using agent::RotationStrategy;
using test::ManualClock;

namespace {

Account oauth(std::string id, std::uint32_t priority, std::optional<std::string> expires_at = std::nullopt) {
    Account a;
    a.id = std::move(id);
    a.auth_method = AuthMethod::OAuth;
    a.oauth_token = "tok-" + a.id;
    a.priority = priority;
    a.expires_at = std::move(expires_at);
    return a;
}

// Steps: "pick A" (select must give A; "pick -" none), "peek A" (the same without moving the
// rotation), "ok A 40" (success costing 40 cents),
// "err A", "rate A", "bill A", "tick 120" (seconds).
void play(AccountRotator& rotator, ManualClock& clock, const std::vector<std::string>& steps, const std::string& name) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        std::istringstream in(steps[i]);
        std::string verb, arg;
        std::uint64_t n = 0;
        in >> verb >> arg >> n;
        const auto where = name + " step " + std::to_string(i) + " '" + steps[i] + "'";
        if (verb == "pick") {
            auto env = rotator.select();
            EXPECT_EQ(env ? env->account_id : "-", arg) << where;
        } else if (verb == "peek") {
            auto env = rotator.peek();
            EXPECT_EQ(env ? env->account_id : "-", arg) << where;
        } else if (verb == "ok") {
            rotator.on_success(arg, n);
        } else if (verb == "err") {
            rotator.on_error(arg);
        } else if (verb == "rate") {
            rotator.on_rate_limited(arg);
        } else if (verb == "bill") {
            rotator.on_billing_exhausted(arg);
        } else if (verb == "tick") {
            clock.advance(std::chrono::seconds(std::stoll(arg)));
        } else {
            ADD_FAILURE() << "unknown step " << where;
        }
    }
}

}  // namespace

TEST(AccountRotator, StrategiesCooldownsBudgetsAndExpiry) {
    struct Case {
        std::string name;
        RotationStrategy strategy;
        std::function<std::vector<Account>(const ManualClock&)> accounts;
        std::vector<std::string> steps;
    };
    using S = RotationStrategy;
    const std::vector<Case> cases = {
        {"lowest priority wins until unavailable", S::Priority,
         [](auto&) { return std::vector{test::key_account("A", 10), test::key_account("B", 3)}; },
         {"pick B", "pick B", "rate B", "pick A", "tick 120", "pick B"}},
        {"equal priorities: first in load order", S::Failover,
         [](auto&) { return std::vector{test::key_account("A", 5), test::key_account("B", 5)}; },
         {"pick A", "pick A"}},
        {"round robin counts among current candidates", S::RoundRobin,
         [](auto&) { return std::vector{test::key_account("A", 1), test::key_account("B", 1), test::key_account("C", 1)}; },
         {"pick A", "pick B", "pick C", "pick A", "rate B", "pick C", "pick A"}},
        {"a peek leaves the round robin where it is", S::RoundRobin,
         [](auto&) { return std::vector{test::key_account("A", 1), test::key_account("B", 1)}; },
         {"peek A", "peek A", "pick A", "peek B", "pick B", "rate A", "peek B", "pick B", "pick B"}},
        {"a peek finds nothing where select finds nothing", S::Priority,
         [](auto&) { return std::vector{test::key_account("A", 1, 0)}; },
         {"peek -", "pick -"}},
        {"least cost prefers the first OAuth account", S::LeastCost,
         [](auto&) { return std::vector{test::key_account("A", 1), oauth("O1", 9), oauth("O2", 1)}; },
         {"pick O1", "ok O1 500", "pick O1"}},
        {"least cost without OAuth: smallest spend, earliest on ties", S::LeastCost,
         [](auto&) { return std::vector{test::key_account("A", 1), test::key_account("B", 1)}; },
         {"pick A", "ok A 50", "pick B", "ok B 50", "pick A"}},
        {"budget spent makes an API key unavailable", S::Priority,
         [](auto&) { return std::vector{test::key_account("A", 1, 100), test::key_account("B", 2)}; },
         {"pick A", "ok A 60", "pick A", "ok A 40", "pick B"}},
        {"a budget of 0 is never selected", S::Priority,
         [](auto&) { return std::vector{test::key_account("A", 1, 0)}; },
         {"pick -"}},
        {"three errors make an account unhealthy until a success", S::Priority,
         [](auto&) { return std::vector{test::key_account("A", 1), test::key_account("B", 2)}; },
         {"err A", "err A", "pick A", "err A", "pick B", "tick 999999", "pick B", "ok A 0", "pick A"}},
        {"billing: out for 24 hours, then back", S::Priority,
         [](auto&) { return std::vector{test::key_account("A", 1), test::key_account("B", 2)}; },
         {"bill A", "pick B", "tick 86399", "pick B", "tick 1", "pick A"}},
        {"rate limit: out for the default 120 seconds", S::Priority,
         [](auto&) { return std::vector{test::key_account("A", 1), test::key_account("B", 2)}; },
         {"rate A", "tick 119", "pick B", "tick 1", "pick A"}},
        {"expired token: available up to the instant of expiry", S::Priority,
         [](const ManualClock& c) { return std::vector{oauth("O", 1, c.at(std::chrono::seconds(10))), test::key_account("B", 2)}; },
         {"pick O", "tick 10", "pick O", "tick 1", "pick B"}},
        {"unparseable expiry counts as none", S::Priority,
         [](auto&) { return std::vector{oauth("O", 1, "next tuesday")}; },
         {"pick O", "tick 99999999", "pick O"}},
        {"no account available", S::RoundRobin,
         [](auto&) { return std::vector<Account>{}; },
         {"pick -"}},
        {"reports for an unknown id change nothing", S::Priority,
         [](auto&) { return std::vector{test::key_account("A", 1)}; },
         {"err Z", "err Z", "err Z", "bill Z", "rate Z", "pick A"}},
    };
    for (const auto& c : cases) {
        ManualClock clock;
        AccountRotator rotator(c.strategy, agent::DEFAULT_RATE_LIMIT_COOLDOWN_SECONDS, {.clock = clock.fn()});
        rotator.replace_accounts(c.accounts(clock));
        play(rotator, clock, c.steps, c.name);
    }
}

TEST(AccountRotator, DuplicateIdsOnlyEverChangeTheFirst) {
    ManualClock clock;
    AccountRotator rotator(RotationStrategy::Priority, 120, {.clock = clock.fn()});
    rotator.replace_accounts({test::key_account("A", 1), test::key_account("A", 2)});
    rotator.on_success("A", 7);
    auto status = rotator.status();
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status[0].total_requests, 1u);
    EXPECT_EQ(status[0].spent_this_month, 7u);
    EXPECT_EQ(status[1].total_requests, 0u);
}

TEST(AccountRotator, EnvironmentForEachKindOfAccount) {
    test::TempHome home;  // HOME too: the default login directory is <home>/.claude
    AccountRotator rotator(RotationStrategy::Priority, 120);
    auto select_only = [&](Account a) {
        rotator.replace_accounts({std::move(a)});
        auto env = rotator.select();
        EXPECT_TRUE(env);
        return env ? env->env : std::map<std::string, std::string>{};
    };
    using Env = std::map<std::string, std::string>;
    EXPECT_EQ(select_only(test::key_account("k", 1)), (Env{{"ANTHROPIC_API_KEY", "sk-k"}}));
    EXPECT_EQ(select_only(oauth("t", 1)), (Env{{"ANTHROPIC_API_KEY", ""}, {"CLAUDE_CODE_OAUTH_TOKEN", "tok-t"}}));

    Account profile;
    profile.id = "p";
    profile.auth_method = AuthMethod::OAuth;
    profile.config_dir = home / ".claude/profiles/work";
    EXPECT_EQ(select_only(profile), (Env{{"ANTHROPIC_API_KEY", ""}, {"CLAUDE_CONFIG_DIR", (home / ".claude/profiles/work").string()}}));
    profile.config_dir = home / ".claude";
    EXPECT_EQ(select_only(profile), (Env{{"ANTHROPIC_API_KEY", ""}}));
}

TEST(AccountRotator, DaysUntilExpiryTruncateTowardZero) {
    ManualClock clock;
    using std::chrono::hours;
    struct Case {
        std::optional<std::string> expires_at;
        std::optional<std::int64_t> want;
    };
    for (const auto& c : {Case{clock.at(hours(23)), 0}, Case{clock.at(-hours(23)), 0}, Case{clock.at(-hours(25)), -1},
                          Case{clock.at(hours(24 * 5 + 1)), 5}, Case{"2026-03-01 garbage", std::nullopt},
                          Case{std::nullopt, std::nullopt}}) {
        auto a = oauth("o", 1, c.expires_at);
        EXPECT_EQ(a.days_until_expiry(clock.now()), c.want) << c.expires_at.value_or("(none)");
    }
}

TEST(AccountRotator, StatusMasksEmailAndCarriesNoSecret) {
    struct Case {
        std::string email, want;
    };
    for (const auto& c : {Case{"jane.doe@example.com", "ja***@example.com"}, Case{"j@x.org", "j***@x.org"},
                          Case{"no-at-sign", "***"}, Case{"", ""}, Case{"ab@c@d", "ab***@c"}, Case{"日本語@例え.jp", "日本***@例え.jp"}})
        EXPECT_EQ(agent::mask_email(c.email), c.want) << c.email;

    AccountRotator rotator(RotationStrategy::Priority, 120);
    auto o = oauth("o", 1);
    o.email = "jane.doe@example.com";
    rotator.replace_accounts({test::key_account("k", 1), o});
    auto status = rotator.status();
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status[0].auth_method, "apikey");
    EXPECT_EQ(status[1].auth_method, "oauth");
    EXPECT_EQ(status[1].email, "ja***@example.com");
}

TEST(AccountRotator, ConfigStrategyAndClampedCooldown) {
    struct Case {
        std::string toml;
        RotationStrategy strategy;
        std::uint64_t cooldown;
    };
    for (const auto& c : {
             Case{"", RotationStrategy::Priority, 120},
             Case{"[rotation]\nstrategy = \"round_robin\"\ncooldown_after_rate_limit_seconds = 30", RotationStrategy::RoundRobin, 30},
             Case{"[rotation]\nstrategy = \"least_cost\"", RotationStrategy::LeastCost, 120},
             Case{"[rotation]\nstrategy = \"failover\"\ncooldown_after_rate_limit_seconds = \"60\"", RotationStrategy::Failover, 120},
             Case{"[rotation]\nstrategy = \"Round_Robin\"", RotationStrategy::Priority, 120},
             Case{"[rotation]\nstrategy = \"lottery\"", RotationStrategy::Priority, 120},
             Case{"rotation = 3", RotationStrategy::Priority, 120},
             Case{"[rotation]\ncooldown_after_rate_limit_seconds = -5", RotationStrategy::Priority, 0},
             Case{"[rotation]\ncooldown_after_rate_limit_seconds = 9223372036854775807", RotationStrategy::Priority,
                  agent::MAX_RATE_LIMIT_COOLDOWN_SECONDS},
         }) {
        auto table = core::toml_tree::parse(c.toml);
        ASSERT_TRUE(table) << c.toml;
        auto rotator = AccountRotator::create_from_config(*table);
        EXPECT_EQ(rotator->strategy(), c.strategy) << c.toml;
        EXPECT_EQ(rotator->cooldown_seconds(), c.cooldown) << c.toml;
    }
    // The largest cooldown still lands on a time the clock can hold.
    ManualClock clock;
    AccountRotator rotator(RotationStrategy::Priority, UINT64_MAX, {.clock = clock.fn()});
    rotator.replace_accounts({test::key_account("A", 1)});
    rotator.on_rate_limited("A");
    EXPECT_FALSE(rotator.select());
    clock.advance(std::chrono::seconds(agent::MAX_RATE_LIMIT_COOLDOWN_SECONDS));
    EXPECT_TRUE(rotator.select());
}

class AccountLoad : public ::testing::Test {
protected:
    std::size_t load(const std::string& config, agent::ClaudeLocator locate = test::no_claude()) {
        if (!config.empty()) home.write("config.toml", config);
        rotator = std::make_shared<AccountRotator>(RotationStrategy::Priority, 120,
                                                   agent::RotatorHooks{.clock = clock.fn(), .locate_claude = std::move(locate)});
        return rotator->load_from_config(home.path());
    }
    std::vector<std::string> ids() const {
        std::vector<std::string> out;
        for (const auto& s : rotator->status()) out.push_back(s.id);
        return out;
    }

    test::ScopedEnv env;
    test::TempHome home;
    ManualClock clock;
    std::shared_ptr<AccountRotator> rotator;
};

TEST_F(AccountLoad, NothingConfiguredGivesNoAccount) {
    log::Capture logs;
    EXPECT_EQ(load(""), 0u);
    EXPECT_FALSE(rotator->select());
    EXPECT_TRUE(logs.contains("No available accounts for rotation"));
}

TEST_F(AccountLoad, FallbacksApiSectionThenEnvironment) {
    env.set("ANTHROPIC_API_KEY", "sk-from-env");
    EXPECT_EQ(load("[api]\napi_key = \"sk-api\"\n"), 1u);
    auto s = rotator->status();
    EXPECT_EQ(s[0].id, "main");
    EXPECT_EQ(s[0].priority, 1u);
    EXPECT_EQ(s[0].monthly_budget_cents, 10000u);
    EXPECT_EQ(rotator->select()->env.at("ANTHROPIC_API_KEY"), "sk-api");

    home.write("config.toml", "");
    EXPECT_EQ(rotator->load_from_config(home.path()), 1u);
    s = rotator->status();
    EXPECT_EQ(s[0].id, "env");
    EXPECT_EQ(s[0].priority, 99u);
    EXPECT_EQ(s[0].label, "環境變數");
    EXPECT_EQ(rotator->select()->env.at("ANTHROPIC_API_KEY"), "sk-from-env");
}

// The fake answers `auth status` as the real program does for the login of its environment:
// an exported key is "api_key", which is that key's account, never an OAuth login that would
// strip the key from every child.
TEST_F(AccountLoad, AnExportedKeyThatTheProgramReportsStaysTheChildsKey) {
    env.set("ANTHROPIC_API_KEY", "sk-exported");
    EXPECT_EQ(load("", test::fake_claude()), 1u);
    EXPECT_EQ(ids(), (std::vector<std::string>{"env"}));
    const auto chosen = rotator->select();
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->auth_method, AuthMethod::ApiKey);
    EXPECT_EQ(chosen->env.at("ANTHROPIC_API_KEY"), "sk-exported");

    // An OAuth token in the environment is the program's OAuth login: its children get no key.
    env.unset("ANTHROPIC_API_KEY");
    env.set("CLAUDE_CODE_OAUTH_TOKEN", "sk-ant-oat01-x");
    EXPECT_EQ(rotator->load_from_config(home.path()), 1u);
    EXPECT_EQ(ids(), (std::vector<std::string>{"oauth-default"}));
    EXPECT_EQ(rotator->select()->env.at("ANTHROPIC_API_KEY"), "");
}

TEST_F(AccountLoad, ConfiguredAccountsSealedKeysProfilesAndTheDefaultLogin) {
    const auto sealed = security::encrypt_value("sk-sealed", home.path());
    ASSERT_TRUE(sealed);
    home.write(".claude/profiles/work/.keep", "");
    home.write("auth.json", R"({"loggedIn": true, "subscriptionType": "max", "email": "me@example.com"})");
    env.set("FAKE_CLAUDE_AUTH", (home / "auth.json").string());
    const std::string accounts = fmt::format(R"(
[[accounts]]
id = "sealed"
anthropic_api_key_enc = "{}"
priority = 4
[[accounts]]
id = "no-key"
type = "api_key"
[[accounts]]
id = "weird"
type = "carrier-pigeon"
api_key = "sk-x"
[[accounts]]
type = "api_key"
api_key = "sk-plain"
monthly_budget_cents = 20
label = "Plain"
)",
                                             *sealed);
    log::Capture logs;
    test::InfoLogs info;
    EXPECT_EQ(load(accounts, test::fake_claude()), 3u);
    EXPECT_EQ(ids(), (std::vector<std::string>{"sealed", "unnamed", "oauth-default"}));
    auto s = rotator->status();
    EXPECT_EQ(s[2].subscription, "max");
    EXPECT_EQ(s[2].email, "me***@example.com");
    EXPECT_EQ(s[2].priority, 1u);
    EXPECT_EQ(rotator->select()->account_id, "oauth-default");
    EXPECT_TRUE(logs.contains("Account selected for rotation account=oauth-default method=OAuth email=me***@example.com"));
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.find("me@example.com"), std::string::npos) << line;
        EXPECT_EQ(line.find("sk-sealed"), std::string::npos) << line;
    }

    // A configured OAuth account suppresses the detection; an invalid profile name finds nothing.
    const std::string with_oauth = accounts + R"(
[[accounts]]
id = "work"
type = "oauth"
profile = "work"
[[accounts]]
id = "escape"
type = "oauth"
profile = "../../etc"
)";
    EXPECT_EQ(load(with_oauth, test::fake_claude()), 4u);
    EXPECT_EQ(ids(), (std::vector<std::string>{"sealed", "unnamed", "work", "escape"}));
    s = rotator->status();
    EXPECT_TRUE(s[2].is_available);
    EXPECT_FALSE(s[3].is_available);
    EXPECT_FALSE(s[3].is_healthy);
    rotator->on_rate_limited("sealed");
    rotator->on_rate_limited("unnamed");
    auto picked = rotator->select();
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->account_id, "work");
    EXPECT_EQ(picked->env.at("CLAUDE_CONFIG_DIR"), (home / ".claude/profiles/work").string());
}

TEST_F(AccountLoad, ExpiryWarningsAtLoad) {
    log::Capture logs;
    test::InfoLogs info;
    const auto config = fmt::format(R"(
[[accounts]]
id = "soon"
type = "oauth"
oauth_token_enc = "not sealed at all"
expires_at = "{}"
[[accounts]]
id = "half-day"
type = "oauth"
expires_at = "{}"
[[accounts]]
id = "later"
type = "oauth"
expires_at = "{}"
[[accounts]]
id = "bare-date"
type = "oauth"
expires_at = 2026-03-02T00:00:00Z
)",
                                    clock.at(std::chrono::hours(24 * 5 + 1)), clock.at(std::chrono::hours(12)),
                                    clock.at(std::chrono::hours(24 * 20 + 1)));
    home.write(".claude/.keep", "");
    EXPECT_EQ(load(config), 4u);
    EXPECT_TRUE(logs.contains("OAuth token expiring soon — run `claude setup-token` to renew account=soon label= days_remaining=5"));
    EXPECT_TRUE(logs.contains("OAuth token EXPIRED — run `claude setup-token` to renew account=half-day"));
    EXPECT_TRUE(logs.contains("OAuth token will expire in 20 days account=later"));
    EXPECT_FALSE(logs.contains("bare-date"));
    // Half a day left is 0 whole days, yet the account stays usable until the instant passes.
    auto s = rotator->status();
    EXPECT_EQ(s[1].days_until_expiry, 0);
    EXPECT_TRUE(s[1].is_available);
    EXPECT_TRUE(logs.contains("Accounts loaded total=4 oauth=4 api_key=0 strategy=Priority"));
}

TEST_F(AccountLoad, ReloadKeepsStateByIdAndStartsAfreshOnANewKey) {
    const std::string two = "[[accounts]]\nid = \"A\"\napi_key = \"sk-a\"\n[[accounts]]\nid = \"B\"\napi_key = \"sk-b\"\n";
    load(two);
    rotator->on_success("A", 40);
    rotator->on_rate_limited("A");
    rotator->on_error("B");
    rotator->on_error("B");
    rotator->on_error("B");

    EXPECT_EQ(rotator->load_from_config(home.path()), 2u);
    auto s = rotator->status();
    EXPECT_EQ(s[0].spent_this_month, 40u);
    EXPECT_EQ(s[0].total_requests, 1u);
    EXPECT_FALSE(s[0].is_available);  // still cooling down
    EXPECT_FALSE(s[1].is_healthy);

    // B gets a new key: its failures belonged to the old one.
    home.write("config.toml", "[[accounts]]\nid = \"A\"\napi_key = \"sk-a\"\n[[accounts]]\nid = \"B\"\napi_key = \"sk-b2\"\n");
    rotator->load_from_config(home.path());
    s = rotator->status();
    EXPECT_FALSE(s[0].is_available);
    EXPECT_TRUE(s[1].is_healthy);
    EXPECT_EQ(rotator->select()->account_id, "B");
}

TEST(AccountRotatorProbe, RestoresFailedAccounts) {
    ManualClock clock;
    AccountRotator rotator(RotationStrategy::Priority, 120, {.clock = clock.fn()});
    rotator.replace_accounts({test::key_account("errs", 1), test::key_account("billed", 2), oauth("login-ok", 3), oauth("login-bad", 4), test::key_account("fine", 5)});
    for (int i = 0; i < 3; ++i) {
        rotator.on_error("errs");
        rotator.on_error("login-ok");
        rotator.on_error("login-bad");
    }
    rotator.on_billing_exhausted("billed");
    auto check = [](const Account& a) { return a.id == "login-ok"; };
    // The billed account is still cooling down: not restored yet.
    EXPECT_EQ(rotator.probe_and_restore(check), 2u);
    EXPECT_EQ(rotator.select()->account_id, "errs");
    // After its cooldown the billed account is usable again by itself, though not yet healthy.
    clock.advance(std::chrono::hours(24));
    EXPECT_EQ(rotator.probe_and_restore(check), 0u);
    auto s = rotator.status();
    EXPECT_TRUE(s[1].is_available);
    EXPECT_FALSE(s[1].is_healthy);
    EXPECT_FALSE(s[3].is_healthy);
}
