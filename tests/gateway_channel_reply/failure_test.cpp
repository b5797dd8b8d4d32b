// Error texts to failure kinds, hints and notices; the readers of an account environment.
#include "agent/claude_fake.hpp"
#include "core/runtime.hpp"
#include "core/digest.hpp"
#include "gateway/channel_reply/failure.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <chrono>

using namespace vellomar;
namespace cr = gateway::channel_reply;
namespace model = gateway::model;
using R = cr::FailureReason;

namespace {

TEST(ClassifyFailure, ByOutcome) {
    using O = model::CallOutcome;
    struct Case {
        std::string text;
        O outcome;
        R want;
    };
    const Case cases[] = {
        {"", O::Unknown, R::Unknown},
        {"Claude CLI not found", O::BinaryMissing, R::BinaryMissing},
        // Only the outcome says the program is missing.
        {"CLAUDE CLI NOT FOUND in PATH", O::Transport, R::SpawnError},
        {"claude CLI stream error: Not logged in · Please run /login", O::Authentication, R::AuthFailed},
        {"claude CLI hard timeout (1800s, no output) 429", O::TimedOut, R::Timeout},
        {"Empty response from claude CLI PTY (exit=0)", O::EmptyResponse, R::EmptyResponse},
        {"All accounts exhausted: no account was available to try", O::NoAccounts, R::NoAccounts},
        {"claude CLI stream error: Credit balance is too low", O::Billing, R::Billing},
        {"claude CLI stream error: API Error: Request rejected (429)", O::RateLimit, R::RateLimited},
        {"claude CLI stream error: API Error: 529 Overloaded.", O::Overloaded, R::Overloaded},
        {"claude CLI stream error: API Error: Connection dropped (ECONNRESET).", O::Unreachable, R::Unreachable},
        {"claude CLI PTY spawn error: read timed out after 1800s", O::Transport, R::SpawnError},
        {"claude CLI exit 2 (exit=2)", O::Transport, R::SpawnError},
        {"claude CLI exit 1: --dangerously-skip-permissions cannot be used with root/sudo privileges", O::RefusedAsRoot,
         R::RefusedAsRoot},
        {"claude CLI stream error: Reached maximum number of turns (50)", O::MaxTurns, R::MaxTurns},
        // A pooled session's screens that nobody in the chat can get past.
        {"claude stopped at a dialog \"Auto mode can't check actions in this session\"", O::Dialog, R::PermissionDialog},
        {"claude has not finished its first-run set-up \"Unable to connect to Anthropic services\"", O::SetupNeeded, R::SetupNeeded},
        {"All accounts exhausted. Last error: claude CLI hard timeout (1800s, no output)", O::TimedOut, R::Timeout},
        // The words are not read again: a text that sounds like a limit, or like our own empty
        // answer, is what its outcome says.
        {"rate limit 429 overloaded credit", O::Unknown, R::Unknown},
        {"Empty response; no accounts", O::Unknown, R::Unknown},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cr::debug_name(cr::classify_cli_failure(model::ModelError(c.text, c.outcome))), cr::debug_name(c.want)) << c.text;
    // A refused key is mended where the key lives; a refused `claude` login with `claude /login`.
    EXPECT_EQ(cr::classify_cli_failure(model::ModelError{"401 invalid x-api-key", O::Authentication, true}), R::KeyRefused);
    EXPECT_EQ(cr::classify_cli_failure(model::ModelError{"Not logged in", O::Authentication, false}), R::AuthFailed);
    EXPECT_EQ(cr::classify_cli_error_hint(model::ModelError("", model::CallOutcome::Unknown)), "連線異常");
    EXPECT_EQ(cr::classify_cli_error_hint(model::ModelError("x", model::CallOutcome::RateLimit)), "使用量已達上限");
}

// A turn cut at its limit is told that limit, whatever it was set to.
TEST(FallbackNotice, ATimeOutNamesTheTurnsOwnLimit) {
    const std::pair<std::chrono::milliseconds, std::string_view> cases[] = {
        {std::chrono::seconds(90), "90 秒"}, {std::chrono::minutes(10), "10 分鐘"}, {std::chrono::milliseconds(15500), "16 秒"}};
    for (const auto& [limit, said] : cases) {
        model::ModelError error("claude CLI hard timeout (90s, no output)", model::CallOutcome::TimedOut);
        error.limit = limit;
        EXPECT_EQ(cr::format_fallback_message("小助手", error),
                  fmt::format("小助手 這次處理超時（已達 {} 安全上限）。\n請重新送出訊息，或將任務拆成較小的步驟。", said));
    }
}

TEST(FallbackNotice, NameBlankAndTemplate) {
    EXPECT_EQ(cr::format_fallback_message("小助手", R::Timeout),
              "小助手 這次處理超時（已達 30 分鐘安全上限）。\n請重新送出訊息，或將任務拆成較小的步驟。");
    EXPECT_EQ(cr::format_fallback_message("A", R::BinaryMissing),
              "A 暫時無法回應：系統找不到 Claude Code CLI。\n請確認已安裝，並執行：\n$ claude auth status");
    EXPECT_EQ(cr::format_fallback_message("A", R::NoAccounts), "A 目前沒有可用的 Claude 帳號。\n請先到儀表板設定 OAuth 或 API Key。");
    EXPECT_EQ(cr::failure_hint(R::SpawnError), "程序啟動失敗");
    // An overload has its own words: nothing about the user's usage or accounts.
    EXPECT_EQ(cr::format_fallback_message("A", R::Overloaded), "A 暫時無法回應：Claude 服務目前過載，請稍後再試。\n這是服務端的狀態，與您的帳號用量無關。");
    EXPECT_EQ(cr::format_fallback_message("A", R::KeyRefused),
              "A 無法回應：Anthropic API Key 無效或已被撤銷。\n請到儀表板的 Accounts 頁（/accounts）更新 API Key。\n更新完成後，可繼續對我說話。");
    EXPECT_NE(cr::format_fallback_message("A", R::AuthFailed).find("$ claude /login"), std::string::npos);
    // A service that cannot be reached is neither the accounts' nor an overload.
    EXPECT_EQ(cr::format_fallback_message("A", R::Unreachable),
              "A 暫時無法回應：連不上模型服務（連線被拒或中斷）。\n請確認這台機器的網路，或 ANTHROPIC_BASE_URL 指向的位址，之後再試。");
    // The notices of a pooled session's screens say what to do about them.
    EXPECT_NE(cr::format_fallback_message("A", R::PermissionDialog).find("pty_pool_enabled = false"), std::string::npos);
    EXPECT_NE(cr::format_fallback_message("A", R::SetupNeeded).find("$ claude\n"), std::string::npos);
}

TEST(AccountEnv, OauthIdAndTag) {
    using E = cr::EnvMap;
    EXPECT_FALSE(cr::env_vars_indicate_oauth(E{}));
    EXPECT_TRUE(cr::env_vars_indicate_oauth(E{{"CLAUDE_CODE_OAUTH_TOKEN", ""}}));
    EXPECT_TRUE(cr::env_vars_indicate_oauth(E{{"ANTHROPIC_API_KEY", ""}}));
    EXPECT_FALSE(cr::env_vars_indicate_oauth(E{{"ANTHROPIC_API_KEY", "sk"}}));
    EXPECT_FALSE(cr::env_vars_indicate_oauth(E{{"OTHER", ""}}));

    EXPECT_EQ(cr::account_id_from_env_vars(E{{"CLAUDE_CODE_OAUTH_TOKEN", "abcde"}}), "oauth-" + vellomar::core::sha256_hex("abcde").substr(0, 16));
    // Two logins are two accounts (and two pooled sessions), though every token starts alike.
    const auto one = cr::account_id_from_env_vars(E{{"CLAUDE_CODE_OAUTH_TOKEN", "sk-ant-oat01-secretsecret"}});
    const auto two = cr::account_id_from_env_vars(E{{"CLAUDE_CODE_OAUTH_TOKEN", "sk-ant-oat01-othersecret"}});
    ASSERT_TRUE(one && two);
    EXPECT_NE(*one, *two);
    EXPECT_EQ(one->find("sk-ant"), std::string::npos) << "none of the token in the id";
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
