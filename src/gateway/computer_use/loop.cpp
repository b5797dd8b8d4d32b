// The run loop: pass after pass a threat check, the control flags, a masked screenshot, one
// model step, and for every action the gate, the audit line and the execution, reporting to the
// chat; it ends when the model asks for nothing more, at the budget or the time limit, at RED, or
// on a stop. The session's time runs while it is paused, and a Wait ends early at a stop or at
// the end of that time.
#include "core/async.hpp"
#include "core/base64.hpp"
#include "core/log.hpp"
#include "gateway/channels/channel_sender.hpp"
#include "gateway/chat/screenshot_audit.hpp"
#include "gateway/computer_use/orchestrator.hpp"
#include "gateway/prompt/risk_detector.hpp"

#include <fmt/core.h>

#include <set>

namespace vellomar::gateway::computer_use {

namespace {

// The same target as the desktop engine's warnings, so both show up under one name in the log.
constexpr std::string_view LOOP_TARGET = "vellomar_gateway::computer_use_orchestrator";
constexpr std::string_view DONE_TEXT = "✅ 電腦操作已完成";
constexpr std::string_view STOPPED_TEXT = "🛑 電腦操作已停止";

namespace rd = prompt;

// Typed text and key names are what the risk check can read in an action; the other kinds go in
// without any content.
rd::GradedAction graded(const ComputerAction& a) {
    if (const auto* t = std::get_if<action::Type>(&a)) return rd::TypeAction{t->text};
    if (const auto* k = std::get_if<action::Key>(&a)) return rd::KeyAction{k->text};
    return rd::OtherAction{};
}

}  // namespace

// Without a start time there is no limit. The end counts as reached at equality: with 30 minutes
// allowed, it is up at 1800 s exactly.
bool ComputerUseOrchestrator::time_is_up() {
    if (!started_at_) return false;
    return seams_.clock->now() - *started_at_ >= std::chrono::seconds(std::uint64_t{config_.max_session_minutes} * 60);
}

// Waits for the shorter of the asked time and what the session has left. With a limit of 10
// minutes and 9:50 used, a wait of 60 s lasts 10 s. It sleeps in steps of at most 500 ms, so a
// stop is noticed within about that time, and it does not tell the caller that it was cut short.
boost::asio::awaitable<void> ComputerUseOrchestrator::wait_within_session(std::uint32_t seconds) {
    auto left = std::chrono::milliseconds(std::uint64_t{seconds} * 1000);
    if (started_at_) {
        const auto limit = std::chrono::seconds(std::uint64_t{config_.max_session_minutes} * 60);
        const auto used = std::chrono::duration_cast<std::chrono::milliseconds>(seams_.clock->now() - *started_at_);
        left = std::min(left, used >= limit ? std::chrono::milliseconds(0) : std::chrono::duration_cast<std::chrono::milliseconds>(limit - used));
    }
    while (left.count() > 0 && !control_->stopped.load()) {
        const auto step = std::min(left, std::chrono::milliseconds(500));
        co_await seams_.clock->sleep(step);
        left -= step;
    }
}

boost::asio::awaitable<void> ComputerUseOrchestrator::send_screenshot_to_channel(std::string screenshot, std::string caption,
                                                                                 const channels::ChannelSender& sender) {
    // The screenshot travels as base64 for the model, while the chat takes raw bytes. One that
    // does not decode is left out, and the result of sending is ignored, so trouble with the chat
    // does not end the session.
    auto bytes = core::base64_decode(screenshot);
    if (!bytes) co_return;
    (void)co_await sender.send_photo(std::string(bytes->begin(), bytes->end()), std::move(caption));
}

// Returns the text the caller still has to send. An error comes back when there is no session or
// when a capture the model asked for fails; other failures are counted, and enough of them in a
// row pause the run instead of ending it. The endings that break out of the loop share the code
// after it, where `end` tells a stop from the rest.
boost::asio::awaitable<std::expected<std::string, ComputerUseError>> ComputerUseOrchestrator::run_loop(std::string task,
                                                                                                      const channels::ChannelSender& sender) {
    using Out = std::expected<std::string, ComputerUseError>;
    const chat::BrowserAuditLog audit(home_dir_);
    std::string summary;
    bool summary_sent = false;
    auto& ctl = *control_;
    const auto tier = native() ? "L5b" : "L5a";
    const rd::RiskPolicy policy{config_.allowed_apps, config_.blocked_actions};
    const auto clock = seams_.clock;

    (void)co_await sender.send_text(fmt::format("🖥️ 開始電腦操作：{}", task));

    std::set<Withheld> told;
    enum class End { Finish, Stopped };
    auto end = End::Finish;
    while (true) {
        // Comes before the flags and the capture, so no picture is taken in a pass that ends here.
        // `end` is still Finish, so the session is closed below like a completed one.
        if (co_await check_threat_level(sender)) break;
        if (ctl.stopped.load()) {
            end = End::Stopped;
            break;
        }
        // Remembered before the wait, because after a resume the flag no longer shows that there
        // was a pause.
        const bool was_paused = ctl.paused.load();
        bool timed_out = false;
        while (ctl.paused.load()) {
            if (ctl.stopped.load()) break;
            if (time_is_up()) {
                timed_out = true;
                break;
            }
            co_await clock->sleep(std::chrono::milliseconds(500));
        }
        // Asked again because a stop also ends the pause loop. It comes before the time check, so
        // a stop given during a pause is reported as a stop even if the time has run out as well.
        if (ctl.stopped.load()) {
            end = End::Stopped;
            break;
        }
        // A resume starts with a clean count; otherwise the failures that led to an automatic
        // pause would carry over into the resumed run.
        if (was_paused) ctl.consecutive_failures.store(0);
        if (timed_out || time_is_up()) {
            (void)co_await sender.send_text(fmt::format("⏱ 電腦操作 session 已達 {} 分鐘上限，已自動結束", config_.max_session_minutes));
            break;
        }

        auto shot = co_await capture_masked_screenshot();
        if (!shot) {
            ctl.consecutive_failures.fetch_add(1);
            if (should_auto_pause()) {
                (void)co_await sender.send_text("⚠️ 連續截圖失敗，已自動暫停。發送 /resume 繼續");
                // The flag takes effect through the `continue` below: the next pass enters the
                // pause loop at its top and waits there for a resume, a stop or the time limit.
                ctl.paused.store(true);
            } else {
                log::emit(log::Level::Warn, LOOP_TARGET, "Screenshot capture failed, retrying", {{"error", shot.error().to_string()}});
                co_await clock->sleep(std::chrono::seconds(1));
            }
            continue;
        }
        // A black picture the model and the user would otherwise puzzle over says why, to the
        // model at every step and to the chat once.
        std::optional<std::string> note;
        if (const auto why = withheld_) {
            note = std::string(withheld_note_for_model(*why));
            // insert() reports true the first time a reason is seen, so the notice comes once per
            // reason: a second, different reason gets its own, and the first coming back stays
            // quiet.
            if (told.insert(*why).second) (void)co_await sender.send_text(std::string(withheld_notice_for_chat(*why)));
        }
        if (config_.screenshot_interval == ScreenshotInterval::BeforeAndAfter) co_await send_screenshot_to_channel(*shot, "📸 操作前", sender);
        // Asked in each pass and not once before the loop, since other code can run during the
        // awaits above.
        if (!session_) co_return Out(std::unexpect, ComputerUseError::api("No active session"));

        auto step = co_await session_->execute_step(*shot, task, messages_, std::move(note));
        if (!step) {
            // Using up the action budget is a regular end and not a failure: it is not counted and
            // leaves through the normal closing.
            if (step.error().kind == ComputerUseError::Kind::MaxActionsExceeded) {
                (void)co_await sender.send_text(fmt::format("⚠️ 已達到最大操作次數 ({})，session 結束", config_.max_actions));
                break;
            }
            ctl.consecutive_failures.fetch_add(1);
            log::emit(log::Level::Error, LOOP_TARGET, "Claude Vision API error", {{"error", step.error().to_string()}});
            if (should_auto_pause()) {
                (void)co_await sender.send_text("⚠️ API 連續錯誤，已自動暫停。發送 /resume 繼續");
                ctl.paused.store(true);
            }
            continue;
        }
        // A good model step clears the count; a good capture does not. Failed captures and failed
        // model calls in turn therefore add up, while a failed action counts until the next model
        // step that succeeds.
        ctl.consecutive_failures.store(0);
        // The model's last word is the session's answer, which the caller sends; words on the way
        // go to the chat as they come.
        if (step->text) {
            summary = *step->text;
            // Text that comes with actions is sent now and marked, so that it is not returned as
            // the answer again. Text without actions is left for the caller.
            summary_sent = !step->actions.empty();
            if (summary_sent) (void)co_await sender.send_text(*step->text);
        }
        if (step->actions.empty()) {
            log::emit(log::Level::Info, LOOP_TARGET, "Model finished — no more actions", {{"agent", agent_id_}});
            break;
        }

        // The picture the chat was shown last in this step, while no action has run since: the
        // screen it shows is the after-step picture, which is then not sent a second time.
        std::optional<std::string> still_shown;
        for (const auto& act : step->actions) {
            // Asked anew for each action, because the one before may have brought another window
            // to the front.
            auto window = co_await active_window();
            const auto& title = window.title;
            // What the chat is shown: the action in words, typed text masked as the audit masks it.
            const auto shown = action_words(act, Reveal::Redacted);
            const auto logged = action_text(act, Reveal::Redacted);
            // The window's class is moved out here, but `title` refers to a different member and
            // stays valid for the check below.
            rd::ActionContext context{step->text, title, graded(act), false, std::move(window.window_class), native(), window.runs_terminal};
            auto assessed = rd::assess_risk(context, policy);
            auto risk = assessed.risk;
            // A window that cannot be named cannot be shown to be one of the allowed ones.
            if (!title && !config_.allowed_apps.empty() && risk < rd::ActionRisk::High) risk = rd::ActionRisk::High;

            std::optional<std::string> blocked;
            // The contract is asked first, so it is the reason given when both would block. A
            // blocked action is skipped by itself; the later ones of the same step are still
            // judged, and the audit line below is not written for it.
            if (check_contract_must_not(act, step->text)) blocked = "CONTRACT.toml 約束";
            else if (risk == rd::ActionRisk::Critical) blocked = fmt::format("安全規則（{}）", assessed.rule);
            if (blocked) {
                (void)co_await sender.send_text(fmt::format("🚫 操作被 {} 阻擋：{}", *blocked, shown));
                continue;
            }
            // auto_confirm_trusted waives the question for High, except where the assessment says
            // always_ask.
            if (risk == rd::ActionRisk::High && (!config_.auto_confirm_trusted || assessed.always_ask)) {
                auto answer = co_await sender.request_confirmation(fmt::format("⚠️ 高風險操作：{}\n要繼續嗎？", shown), std::nullopt,
                                                                   seams_.confirmation_secs);
                // No answer counts as a no: the action runs on an explicit yes alone.
                if (!answer || !*answer) {
                    (void)co_await sender.send_text("已跳過此操作");
                    continue;
                }
            }

            chat::AuditEntry entry;
            entry.timestamp = core::now_utc();
            entry.agent_id = agent_id_;
            entry.tier = tier;
            entry.action = logged;
            entry.details = action_json(act, Reveal::Redacted);
            // Written before the action runs, so one that then fails has its line too. The lambda
            // may hold references because the coroutine waits for it; the pool keeps the file
            // write off the coroutine's own thread.
            auto write = [&audit, &entry] { return audit.log_action(entry); };
            (void)co_await core::on_blocking_pool(write);

            std::expected<void, ComputerUseError> done;
            if (std::holds_alternative<action::Screenshot>(act)) {
                auto asked = co_await capture_masked_screenshot();
                if (!asked) co_return Out(std::unexpect, asked.error());
                co_await send_screenshot_to_channel(*asked, "📸", sender);
                // Moved after the sending, which took its own copy. Nothing has touched the screen
                // since, so this picture can serve as the after-step one.
                still_shown = std::move(*asked);
                continue;
            }
            // From here the screen may change, even during a Wait. Click then Screenshot keeps the
            // picture for the end of the step; Screenshot then click drops it, and a new one is
            // taken. Blocked and declined actions never get here and leave it in place.
            still_shown.reset();
            // A Wait leaves `done` at its default, which is success, so it goes on through the
            // same branch as an executed action.
            if (const auto* wait = std::get_if<action::Wait>(&act)) co_await wait_within_session(wait->duration);
            else done = co_await execute_action(act);

            if (done) {
                co_await clock->sleep(std::chrono::milliseconds(300));
                // Medium actions run without a question, so the chat is shown their result at
                // once. A failed capture here is neither counted nor reported.
                if (risk == rd::ActionRisk::Medium) {
                    if (auto after = co_await capture_masked_screenshot()) {
                        co_await send_screenshot_to_channel(*after, "⚠️ 中風險操作已執行", sender);
                        still_shown = std::move(*after);
                    }
                }
            } else {
                ctl.consecutive_failures.fetch_add(1);
                log::emit(log::Level::Warn, LOOP_TARGET, "Action failed", {{"error", done.error().to_string()}, {"action", logged}});
                if (should_auto_pause()) {
                    (void)co_await sender.send_text("⚠️ 連續操作失敗，已自動暫停。發送 /resume 繼續");
                    ctl.paused.store(true);
                }
            }
        }

        if (config_.screenshot_interval != ScreenshotInterval::Never) {
            std::expected<std::string, ComputerUseError> after = std::string();
            if (still_shown) {
                // Already seen in the chat, so it is just saved; the other branch captures a new
                // picture and sends it before saving.
                after = std::move(*still_shown);
            } else {
                after = co_await capture_masked_screenshot();
                if (after) co_await send_screenshot_to_channel(*after, "📸 操作後", sender);
            }
            if (after) {
                // The saved file holds the decoded PNG bytes and not the base64 text.
                if (auto png = core::base64_decode(*after)) {
                    std::string bytes(png->begin(), png->end());
                    auto save = [&audit, &bytes, this] { return audit.save_screenshot(agent_id_, bytes); };
                    (void)co_await core::on_blocking_pool(save);
                }
            }
        }
    }

    // Whatever ended the session, the chat sees each text once.
    if (summary_sent) summary.clear();
    // A stop returns without calling stop_session here, and the text may be empty, as the chat has
    // just been told.
    if (end == End::Stopped) {
        (void)co_await sender.send_text(std::string(STOPPED_TEXT));
        co_return Out(std::move(summary));
    }
    co_await stop_session();
    if (summary.empty()) summary = DONE_TEXT;
    co_return Out(std::move(summary));
}

}  // namespace vellomar::gateway::computer_use
