/*
 * Turns a failed model call into what the user reads. The error's outcome is first mapped to one
 * failure reason, and that reason then picks a log name and a short hint from two parallel tables,
 * or the longer notice from a switch. The notice built from the whole error starts from the same
 * reason and adds what only the error knows: the time limit that was hit or the moment of the next
 * try. The one piece of shared state is a process-wide flag that lets a single caller report the
 * root refusal. The API key readers at the end pass straight through to the model library.
 */
#include "gateway/channel_reply/failure.hpp"

#include "gateway/model/accounts.hpp"
#include "gateway/model/llm_fallback.hpp"

#include "core/time.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>

namespace vellomar::gateway::channel_reply {

namespace {

// Indexed by the enum's numeric value, so the order here must be the declaration order of
// FailureReason: Overloaded has value 13 and its name stands at index 13. A new reason goes at the
// same position in the enum, in this table and in the hints.
constexpr std::array<std::string_view, 17> FAILURE_NAMES = {
    "BinaryMissing", "RateLimited",   "Billing",    "AuthFailed", "Timeout",          "SpawnError",  "EmptyResponse", "NoAccounts",
    "Unknown",       "RefusedAsRoot", "MaxTurns",   "PermissionDialog", "SetupNeeded", "Overloaded", "KeyRefused", "Unreachable",
    "AccountsResting"};
constexpr std::array<std::string_view, 17> FAILURE_HINTS = {
    "CLI 未安裝",   "使用量已達上限", "帳號額度用完", "認證失效",     "處理超時",            "程序啟動失敗", "空回應",        "無可用帳號",
    "連線異常",     "root 身分被拒",  "已達回合上限", "需要工具權限", "CLI 尚未完成首次設定", "服務暫時過載", "API Key 被拒絕",
    "連不上模型服務", "帳號暫停使用"};
// Ties the table length to the last enumerator, so a reason added after AccountsResting means
// updating this line as well. The asserts compare lengths only. The order is not checked, and a
// row left out of the initializer would give an empty view at the end rather than an error.
static_assert(FAILURE_NAMES.size() == static_cast<std::size_t>(FailureReason::AccountsResting) + 1);
static_assert(FAILURE_HINTS.size() == FAILURE_NAMES.size());

// Shared by all threads and not reset here, hence atomic.
std::atomic<bool> root_refusal_logged{false};

}  // namespace

// The index is not range-checked, so the value must be a declared enumerator. The view points at a
// string literal and stays valid for the life of the process.
std::string_view debug_name(FailureReason reason) { return FAILURE_NAMES[static_cast<std::size_t>(reason)]; }
std::string_view failure_hint(FailureReason reason) { return FAILURE_HINTS[static_cast<std::size_t>(reason)]; }

// Many outcomes map one to one. Authentication splits in two by the kind of credential, and
// Transport is told to the user as a failed start of the child process.
FailureReason classify_cli_failure(const model::ModelError& error) {
    using model::CallOutcome;
    switch (error.outcome) {
        case CallOutcome::RateLimit: return FailureReason::RateLimited;
        case CallOutcome::Overloaded: return FailureReason::Overloaded;
        case CallOutcome::Billing: return FailureReason::Billing;
        // The two reasons lead to different remedies in the notice: a refused key is replaced on
        // the Accounts page, a failed login is repeated in the terminal.
        case CallOutcome::Authentication: return error.api_key_auth ? FailureReason::KeyRefused : FailureReason::AuthFailed;
        case CallOutcome::MaxTurns: return FailureReason::MaxTurns;
        case CallOutcome::RefusedAsRoot: return FailureReason::RefusedAsRoot;
        case CallOutcome::TimedOut: return FailureReason::Timeout;
        case CallOutcome::BinaryMissing: return FailureReason::BinaryMissing;
        case CallOutcome::Dialog: return FailureReason::PermissionDialog;
        case CallOutcome::SetupNeeded: return FailureReason::SetupNeeded;
        case CallOutcome::EmptyResponse: return FailureReason::EmptyResponse;
        case CallOutcome::NoAccounts: return FailureReason::NoAccounts;
        case CallOutcome::Transport: return FailureReason::SpawnError;
        case CallOutcome::Unreachable: return FailureReason::Unreachable;
        case CallOutcome::AccountsResting: return FailureReason::AccountsResting;
        // These have no notice of their own and share the general one. They are listed instead of
        // covered by a default, so a compiler that checks enum switches can point out an outcome
        // added later.
        case CallOutcome::Stopped:
        case CallOutcome::Escalated:
        case CallOutcome::Unknown: break;
    }
    return FailureReason::Unknown;
}

std::string_view classify_cli_error_hint(const model::ModelError& error) { return failure_hint(classify_cli_failure(error)); }

// The exchange sets the flag and gives its old value in one step, so when two turns are refused at
// the same moment exactly one of them gets true.
bool first_root_refusal() { return !root_refusal_logged.exchange(true); }

// Builds the notice from the reason alone, with the display name and a space in front. A reason
// without a case here would leave the body empty and send the name by itself, so each new
// enumerator needs its own text.
std::string format_fallback_message(std::string_view display_name, FailureReason reason) {
    std::string_view body;
    switch (reason) {
        case FailureReason::BinaryMissing: body = "暫時無法回應：系統找不到 Claude Code CLI。\n請確認已安裝，並執行：\n$ claude auth status"; break;
        case FailureReason::RateLimited:
            body = "暫時忙線中（API 使用量已達上限），請稍後再試。\n系統會在背景自動偵測恢復，屆時將自動切回 Claude。\n"
                   "若持續發生，可在儀表板加入備用 OAuth 帳號以啟用自動輪替。";
            break;
        case FailureReason::Billing: body = "無法回應：目前帳號額度已用完。\n請於 Anthropic Console 儲值，或在儀表板切換到其他有效帳號。"; break;
        case FailureReason::AuthFailed:
            body = "無法回應：Claude Code 未登入或認證失效。\n請在終端執行：\n$ claude /login\n登入完成後，可繼續對我說話。";
            break;
        // The 30 minutes are fixed text, used when no actual limit is known; the overload taking
        // the error writes its own sentence when it has one.
        case FailureReason::Timeout: body = "這次處理超時（已達 30 分鐘安全上限）。\n請重新送出訊息，或將任務拆成較小的步驟。"; break;
        case FailureReason::SpawnError: body = "啟動 Claude Code 子程序失敗。\n請查看 ~/.vellomar/debug.log 取得詳細錯誤。"; break;
        case FailureReason::EmptyResponse: body = "這次沒有回覆內容（空回應）。\n請重送訊息；若持續發生請回報。"; break;
        case FailureReason::NoAccounts: body = "目前沒有可用的 Claude 帳號。\n請先到儀表板設定 OAuth 或 API Key。"; break;
        case FailureReason::Unknown: body = "暫時無法回應。\n請稍後再試，或查看 ~/.vellomar/debug.log 取得詳細原因。"; break;
        case FailureReason::RefusedAsRoot:
            body = "無法回應：Claude Code 拒絕在 root 身分下略過權限檢查（--dangerously-skip-permissions）。\n"
                   "請以一般使用者身分執行 Vellomar；若這台機器本身就是沙箱，可設定 IS_SANDBOX=1。";
            break;
        case FailureReason::MaxTurns: body = "這次處理已達回合數上限。\n請將任務拆成較小的步驟後重新送出。"; break;
        case FailureReason::PermissionDialog:
            body = "無法回應：這次需要確認工具權限，但常駐的 Claude Code 工作階段無人能回答。\n"
                   "請在代理資料夾的 .claude/settings.local.json 的 permissions.allow 中允許該工具，"
                   "或在 agent.toml 設定 [runtime] pty_pool_enabled = false。";
            break;
        case FailureReason::SetupNeeded:
            body = "無法回應：Claude Code 尚未完成首次設定。\n請以執行 Vellomar 的使用者身分，在代理資料夾中於終端執行一次：\n$ claude\n"
                   "完成設定後，可繼續對我說話。";
            break;
        case FailureReason::Overloaded:
            body = "暫時無法回應：Claude 服務目前過載，請稍後再試。\n這是服務端的狀態，與您的帳號用量無關。";
            break;
        case FailureReason::KeyRefused:
            body = "無法回應：Anthropic API Key 無效或已被撤銷。\n請到儀表板的 Accounts 頁（/accounts）更新 API Key。\n更新完成後，可繼續對我說話。";
            break;
        case FailureReason::Unreachable:
            body = "暫時無法回應：連不上模型服務（連線被拒或中斷）。\n請確認這台機器的網路，或 ANTHROPIC_BASE_URL 指向的位址，之後再試。";
            break;
        case FailureReason::AccountsResting:
            body = "暫時無法回應：目前所有 Claude 帳號都暫停使用（連續失敗、月預算用完或登入過期）。\n"
                   "可到儀表板的 Accounts 頁（/accounts）測試或重設帳號。";
            break;
    }
    return fmt::format("{} {}", display_name, body);
}

// A timeout with a known limit returns early with its own text. Other failures get the reason's
// notice, followed by a retry line where one makes sense.
std::string format_fallback_message(std::string_view display_name, const model::ModelError& error) {
    const auto reason = classify_cli_failure(error);
    if (reason == FailureReason::Timeout && error.limit) {
        // The limit the turn had, not the chat's default.
        const auto secs = std::max<std::int64_t>(1, (error.limit->count() + 999) / 1000);
        // Milliseconds are rounded up to whole seconds, with one as the minimum, and shown as
        // minutes only when they divide evenly: 1,800,000 ms gives 1800 and reads 30 分鐘, 90,500 ms
        // gives 91 and reads 91 秒, and a limit of 0 reads 1 秒.
        const auto limit = secs % 60 == 0 ? fmt::format("{} 分鐘", secs / 60) : fmt::format("{} 秒", secs);
        return fmt::format("{} 這次處理超時（已達 {} 安全上限）。\n請重新送出訊息，或將任務拆成較小的步驟。", display_name, limit);
    }
    auto notice = format_fallback_message(display_name, reason);
    if (!error.retry_after) return notice;
    // One clock reading serves both as the base of the retry time and as the reference given to
    // the formatter, so the two cannot drift apart.
    const auto now = core::now_utc();
    const auto at = core::local_time_text(now + *error.retry_after, now);
    // Only reasons that pass by waiting get the extra line. For the others a retry time is
    // ignored, since the notice already says what to do.
    switch (reason) {
        case FailureReason::RateLimited: notice += fmt::format("\n帳號正在冷卻，將於 {} 再試。", at); break;
        case FailureReason::Billing:
        case FailureReason::AccountsResting: notice += fmt::format("\n系統將於 {} 再試這個帳號。", at); break;
        default: break;
    }
    return notice;
}

std::optional<std::string> get_api_key_blocking(const std::filesystem::path& home) { return model::api_key_if_any_blocking(home); }

// The path is taken by value so that the coroutine owns it while suspended, whatever the caller
// does with its own copy.
boost::asio::awaitable<std::optional<std::string>> get_api_key(std::filesystem::path home) {
    co_return co_await model::api_key_if_any(std::move(home));
}

}  // namespace vellomar::gateway::channel_reply
