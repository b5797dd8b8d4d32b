// Error texts to failure kinds, hints and notices; the readers of an account environment.
#include "agent/claude_fake.hpp"
#include "core/runtime.hpp"
#include "gateway/channel_reply/failure.hpp"

#include <gtest/gtest.h>

using namespace vellomar;
namespace cr = gateway::channel_reply;
using R = cr::FailureReason;

namespace {

TEST(ClassifyFailure, Table) {
    const std::pair<std::string, R> cases[] = {
        {"", R::Unknown},
        {"CLAUDE CLI NOT FOUND in PATH", R::BinaryMissing},
        {"claude CLI exit 1 (... stderr_tail=\"Not logged in\")", R::AuthFailed},
        {"authentication_failed", R::AuthFailed},
        {"Please run /login", R::AuthFailed},
        {"claude CLI hard timeout (1800s, no output) 429", R::Timeout},
        {"Empty response from claude CLI PTY (exit=0)", R::EmptyResponse},
        {"No accounts available", R::NoAccounts},
        {"no account configured", R::NoAccounts},
        {"credit balance too low; 429", R::Billing},
        {"insufficient_quota", R::Billing},
        {"claude CLI exit 1 (last_line=\"HTTP 429\")", R::RateLimited},
        {"Overloaded", R::RateLimited},
        {"claude CLI PTY spawn error: read timed out after 1800s", R::SpawnError},
        {"No such file or directory", R::SpawnError},
        {"claude CLI exit 2 (exit=2)", R::SpawnError},
        {"claude CLI read error: bad", R::SpawnError},
        {"the process did exit", R::Unknown},
        {"model not found", R::Unknown},
        {"All accounts exhausted. Last error: ", R::Unknown},
        {"All accounts exhausted. Last error: claude CLI hard timeout (1800s, no output)", R::Timeout},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(cr::debug_name(cr::classify_cli_failure(text)), cr::debug_name(want)) << text;
    EXPECT_EQ(cr::classify_cli_error_hint(""), "連線異常");
    EXPECT_EQ(cr::classify_cli_error_hint("429"), "使用量已達上限");
}

TEST(FallbackNotice, NameBlankAndTemplate) {
    EXPECT_EQ(cr::format_fallback_message("小助手", R::Timeout),
              "小助手 這次處理超時（已達 30 分鐘安全上限）。\n請重新送出訊息，或將任務拆成較小的步驟。");
    EXPECT_EQ(cr::format_fallback_message("A", R::BinaryMissing),
              "A 暫時無法回應：系統找不到 Claude Code CLI。\n請確認已安裝，並執行：\n$ claude auth status");
    EXPECT_EQ(cr::format_fallback_message("A", R::NoAccounts), "A 目前沒有可用的 Claude 帳號。\n請先到儀表板設定 OAuth 或 API Key。");
    EXPECT_EQ(cr::failure_hint(R::SpawnError), "程序啟動失敗");
}

TEST(AccountEnv, OauthIdAndTag) {
    using E = cr::EnvMap;
    EXPECT_FALSE(cr::env_vars_indicate_oauth(E{}));
    EXPECT_TRUE(cr::env_vars_indicate_oauth(E{{"CLAUDE_CODE_OAUTH_TOKEN", ""}}));
    EXPECT_TRUE(cr::env_vars_indicate_oauth(E{{"ANTHROPIC_API_KEY", ""}}));
    EXPECT_FALSE(cr::env_vars_indicate_oauth(E{{"ANTHROPIC_API_KEY", "sk"}}));
    EXPECT_FALSE(cr::env_vars_indicate_oauth(E{{"OTHER", ""}}));

    EXPECT_EQ(cr::account_id_from_env_vars(E{{"CLAUDE_CODE_OAUTH_TOKEN", "abcde"}}), "oauth-abcde");
    EXPECT_EQ(cr::account_id_from_env_vars(E{{"CLAUDE_CODE_OAUTH_TOKEN", "sk-ant-oat01-secretsecret"}}), "oauth-sk-ant-oat01");
    EXPECT_EQ(cr::account_id_from_env_vars(E{{"CLAUDE_CODE_OAUTH_TOKEN", ""}, {"CLAUDE_CONFIG_DIR", "/p"}}), "dir-/p");
    EXPECT_EQ(cr::account_id_from_env_vars(E{{"ANTHROPIC_API_KEY", ""}}), std::nullopt);

    // SHA-256 of "abc" begins ba7816bf.
    EXPECT_EQ(cr::account_log_tag("abc"), "ba7816bf");
}

TEST(ApiKey, EnvironmentThenConfig) {
    test::ScopedEnv env;
    test::TempHome home;
    core::Runtime rt{1};
    home.write("config.toml", "[api]\nanthropic_api_key = \"sk-config\"\n");
    env.set("ANTHROPIC_API_KEY", "");
    EXPECT_EQ(rt.block_on(cr::get_api_key(home.path())), "sk-config") << "an empty variable falls through";
    env.set("ANTHROPIC_API_KEY", "sk-env");
    EXPECT_EQ(rt.block_on(cr::get_api_key(home.path())), "sk-env");
    env.unset("ANTHROPIC_API_KEY");
    home.write("config.toml", "[api]\nanthropic_api_key = \"\"\n");
    EXPECT_EQ(rt.block_on(cr::get_api_key(home.path())), std::nullopt);
}

}  // namespace
