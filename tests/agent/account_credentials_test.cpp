// Credentials of model accounts: sealed and plain API keys, OAuth profile directories and the
// login `claude auth status` reports, through the fake `claude`.
#include "agent/account_credentials.hpp"
#include "claude_fake.hpp"
#include "core/agent_config/toml_tree.hpp"
#include "core/log.hpp"
#include "security/config_crypto.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>

using namespace vellomar;

namespace {

core::tree::Node table(const std::string& toml) {
    auto t = core::toml_tree::parse(toml);
    EXPECT_TRUE(t) << toml;
    return t ? *t : core::tree::Node{};
}

}  // namespace

TEST(AccountCredentials, ResolveApiKeyPrefersSealedValues) {
    test::TempHome home;
    const auto sealed = security::encrypt_value("sk-sealed", home.path());
    ASSERT_TRUE(sealed);
    struct Case {
        std::string toml, want;
        bool warns;
    };
    const auto s = *sealed;
    for (const auto& c : {
             Case{"anthropic_api_key_enc = \"" + s + "\"\napi_key = \"sk-plain\"", "sk-sealed", false},
             Case{"api_key_enc = \"" + s + "\"", "sk-sealed", false},
             Case{"api_key_enc = \"damaged\"\napi_key = \"sk-plain\"", "sk-plain", true},
             Case{"anthropic_api_key = \"\"\napi_key = \"sk-plain\"", "sk-plain", true},
             Case{"anthropic_api_key = \"sk-first\"\napi_key = \"sk-second\"", "sk-first", true},
             Case{"api_key = 42", "", false},
             Case{"", "", false},
         }) {
        log::Capture logs;
        EXPECT_EQ(agent::resolve_api_key(home.path(), table(c.toml)), c.want) << c.toml;
        const auto lines = logs.lines();
        EXPECT_EQ(lines.size(), c.warns ? 1u : 0u) << c.toml;
        if (c.warns && !lines.empty()) {
            EXPECT_NE(lines[0].find("Using plaintext API key — run `vellomar onboard` to encrypt"), std::string::npos);
        }
    }
}

TEST(AccountCredentials, KeyFileProblemsMakeSealedValuesAbsentSilently) {
    test::TempHome home;
    const auto sealed = security::encrypt_value("sk-sealed", home.path());
    ASSERT_TRUE(sealed);
    EXPECT_EQ(agent::decrypt_with_keyfile(home.path(), *sealed), "sk-sealed");
    const auto keyfile = home / ".keyfile";
    const auto key = home.read(".keyfile");
    for (const auto& bad : {key.substr(0, 31), key + "x", std::string()}) {
        std::filesystem::remove(keyfile);
        if (!bad.empty()) home.write(".keyfile", bad);
        log::Capture logs;
        EXPECT_FALSE(agent::decrypt_with_keyfile(home.path(), *sealed)) << bad.size();
        EXPECT_EQ(agent::resolve_api_key(home.path(), table("api_key_enc = \"" + *sealed + "\"")), "");
        EXPECT_TRUE(logs.lines().empty()) << bad.size();
    }
    // A value sealed as the empty text is no key.
    std::filesystem::remove(keyfile);
    home.write(".keyfile", key);
    auto engine = security::CryptoEngine::create(*security::load_keyfile(home.path()));
    ASSERT_TRUE(engine);
    EXPECT_FALSE(agent::decrypt_with_keyfile(home.path(), *engine->encrypt_string("")));
}

TEST(AccountCredentials, ProfileDirectories) {
    test::TempHome home;  // also HOME
    EXPECT_FALSE(agent::resolve_oauth_credentials("default"));
    home.write(".claude/profiles/work/.keep", "");
    home.write(".claude/profiles/x..y/.keep", "");
    std::filesystem::create_directories(home / "elsewhere");
    struct Case {
        std::string profile;
        std::optional<std::filesystem::path> want;
    };
    for (const auto& c : {Case{"default", home / ".claude"}, Case{"", home / ".claude"},
                          Case{"work", home / ".claude/profiles/work"}, Case{"x..y", home / ".claude/profiles/x..y"},
                          Case{"play", std::nullopt}, Case{"..", std::nullopt}, Case{".", std::nullopt},
                          Case{"../../elsewhere", std::nullopt}, Case{"work/../work", std::nullopt},
                          Case{"/tmp", std::nullopt}, Case{"wörk", std::nullopt}}) {
        EXPECT_EQ(agent::resolve_oauth_credentials(c.profile), c.want) << c.profile;
    }
}

TEST(AccountCredentials, DefaultLoginFromAuthStatus) {
    test::ScopedEnv env;
    test::TempHome home;
    struct Case {
        std::string output;
        int exit_code;
        std::optional<std::string> subscription, email;
    };
    for (const auto& c : {
             Case{R"({"loggedIn": true, "subscriptionType": "pro", "email": "me@example.com"})", 0, "pro", "me@example.com"},
             Case{R"({"loggedIn": true})", 0, "unknown", ""},
             Case{R"({"loggedIn": true, "subscriptionType": 3})", 0, "unknown", ""},
             Case{R"({"loggedIn": "true"})", 0, std::nullopt, std::nullopt},
             Case{R"({"loggedIn": false, "email": "me@example.com"})", 0, std::nullopt, std::nullopt},
             Case{R"({"loggedIn": true})", 1, std::nullopt, std::nullopt},
             Case{"Logged in as me", 0, std::nullopt, std::nullopt},
         }) {
        home.write("auth.json", c.output);
        env.set("FAKE_CLAUDE_AUTH", (home / "auth.json").string());
        env.set("FAKE_CLAUDE_EXIT", std::to_string(c.exit_code));
        log::Capture logs;
        auto account = agent::detect_default_oauth_session(test::fake_claude());
        ASSERT_EQ(account.has_value(), c.subscription.has_value()) << c.output;
        if (!account) {
            EXPECT_TRUE(logs.lines().empty());
            continue;
        }
        EXPECT_EQ(account->id, "oauth-default");
        EXPECT_EQ(account->auth_method, agent::AuthMethod::OAuth);
        EXPECT_EQ(account->subscription, *c.subscription);
        EXPECT_EQ(account->email, *c.email);
        EXPECT_EQ(account->config_dir, home / ".claude");
        EXPECT_EQ(account->priority, 1u);
        EXPECT_EQ(account->label, "本機登入");
    }
    EXPECT_FALSE(agent::detect_default_oauth_session(test::no_claude()));
}

// What the real program printed for each kind of login (tests/data/claude/auth_*.json).
TEST(AccountCredentials, TheProgramsOwnAnswersDecideTheKindOfLogin) {
    test::ScopedEnv env;
    test::TempHome home;
    using Kind = agent::ClaudeLogin::Kind;
    struct Case {
        std::string fixture;
        Kind kind;
        std::optional<std::string> oauth_subscription;  // set: detect_default_oauth_session gives this account
    };
    for (const auto& c : {Case{"auth_none", Kind::NotLoggedIn, std::nullopt}, Case{"auth_api_key", Kind::ApiKey, std::nullopt},
                          Case{"auth_oauth_token", Kind::OAuth, "unknown"}, Case{"auth_claude_ai", Kind::OAuth, "max"}}) {
        SCOPED_TRACE(c.fixture);
        std::ifstream in(test::source_dir() / "tests/data/claude" / (c.fixture + ".json"));
        const auto recorded = nlohmann::json::parse(in);
        home.write("auth.json", recorded["stdout"].dump(2));
        env.set("FAKE_CLAUDE_AUTH", (home / "auth.json").string());
        env.set("FAKE_CLAUDE_EXIT", std::to_string(recorded["exit"].get<int>()));
        const auto login = agent::read_claude_login(test::fake_claude());
        EXPECT_EQ(login.kind, c.kind);
        if (c.kind == Kind::ApiKey) EXPECT_EQ(login.api_key_source, "ANTHROPIC_API_KEY");
        const auto account = agent::detect_default_oauth_session(test::fake_claude());
        ASSERT_EQ(account.has_value(), c.oauth_subscription.has_value());
        if (account) EXPECT_EQ(account->subscription, *c.oauth_subscription);
    }
    // A key the program keeps itself is its own login: the children need nothing from us.
    home.write("auth.json", R"({"loggedIn": true, "authMethod": "api_key", "apiKeySource": "/login managed key"})");
    env.set("FAKE_CLAUDE_EXIT", "0");
    const auto own = agent::detect_default_oauth_session(test::fake_claude());
    ASSERT_TRUE(own);
    EXPECT_EQ(own->id, "oauth-default");
    // A logged-in answer with a failing exit is not believed.
    home.write("auth.json", R"({"loggedIn": true, "authMethod": "api_key"})");
    env.set("FAKE_CLAUDE_EXIT", "1");
    EXPECT_EQ(agent::read_claude_login(test::fake_claude()).kind, Kind::Unknown);
    EXPECT_EQ(agent::read_claude_login(test::no_claude()).kind, Kind::Unknown);
}

TEST(AccountCredentials, NotLoggedInIsWarnedOnlyWithoutAKeyInConfig) {
    test::ScopedEnv env;
    test::TempHome home;
    env.unset("ANTHROPIC_API_KEY");
    env.unset("CLAUDE_CODE_OAUTH_TOKEN");
    // The login to run is that of the program asked: by its path where `claude` on PATH is not it
    // (what `make run` installs is off PATH), by its name where it is.
    const auto fakes = test::build_dir() / "tests" / "fakes";
    for (const auto& [path, typed] : {std::pair{std::string("/usr/bin:/bin"), test::fake_claude_path()},
                                      std::pair{fakes.string() + ":/usr/bin:/bin", std::string("claude")}}) {
        env.set("PATH", path);
        const auto warning = agent::not_logged_in_warning(home.path(), test::fake_claude());
        ASSERT_TRUE(warning) << path;
        EXPECT_EQ(*warning, "claude is not logged in, so agent turns have no model account. Run `" + typed +
                                " auth login`, or export ANTHROPIC_API_KEY (or set [api] anthropic_api_key in config.toml).")
            << path;
    }
    home.write("config.toml", "[api]\nanthropic_api_key = \"sk-config\"\n");
    EXPECT_FALSE(agent::not_logged_in_warning(home.path(), test::fake_claude()));
    env.set("ANTHROPIC_API_KEY", "sk-exported");
    home.write("config.toml", "");
    EXPECT_FALSE(agent::not_logged_in_warning(home.path(), test::fake_claude()));
}

// An account of `[[accounts]]` (what the dashboard's Accounts page adds: a sealed key) serves the
// turns as a key of `[api]` does, so the banner has nothing to warn about; an entry whose secret
// cannot be had is no account.
TEST(AccountCredentials, AnAccountOfTheAccountsListIsAnAccountForTheBanner) {
    test::ScopedEnv env;
    test::TempHome home;
    env.unset("ANTHROPIC_API_KEY");
    env.unset("CLAUDE_CODE_OAUTH_TOKEN");
    const auto key = security::encrypt_value("sk-ant-accounts-page", home.path());
    const auto token = security::encrypt_value("sk-ant-oat-token", home.path());
    ASSERT_TRUE(key && token);
    struct Case {
        std::string config;
        bool account;
    };
    const Case cases[] = {
        {fmt::format("[[accounts]]\nid = \"work\"\ntype = \"api_key\"\nanthropic_api_key_enc = \"{}\"\n", *key), true},
        {"[[accounts]]\nid = \"plain\"\nanthropic_api_key = \"sk-plain\"\n", true},
        {fmt::format("[[accounts]]\nid = \"sub\"\ntype = \"oauth\"\noauth_token_enc = \"{}\"\n", *token), true},
        {"[[accounts]]\nid = \"sealed-elsewhere\"\ntype = \"api_key\"\nanthropic_api_key_enc = \"bm90IG91cnM=\"\n", false},
        {"[[accounts]]\nid = \"empty\"\ntype = \"api_key\"\nanthropic_api_key = \"\"\n", false},
        {"[[accounts]]\nid = \"other\"\ntype = \"ssh\"\napi_key = \"sk-x\"\n", false},
    };
    for (const auto& c : cases) {
        home.write("config.toml", c.config);
        EXPECT_EQ(agent::config_has_account(home.path()), c.account) << c.config;
        EXPECT_EQ(agent::not_logged_in_warning(home.path(), test::fake_claude()).has_value(), !c.account) << c.config;
    }
}

TEST(AccountCredentials, AHangingAuthStatusIsKilledAtItsTimeLimit) {
    test::ScopedEnv env;
    test::TempHome home;
    home.write("auth.json", R"({"loggedIn": true})");
    env.set("FAKE_CLAUDE_AUTH", (home / "auth.json").string());
    env.set("FAKE_CLAUDE_SLEEP", "30");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(agent::run_claude_auth_status(test::fake_claude(), {"auth", "status"}, std::chrono::milliseconds(300)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}
