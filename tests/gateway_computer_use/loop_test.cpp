// The run loop against the Messages API fake, a recording chat, a recording runner standing in
// for the container, and a clock that only moves when the loop waits: each way a session ends,
// the pauses, the gate's refusals and confirmations, and what reaches the audit trail.
#include "fakes/fake_http_server.hpp"
#include "fakes/messages_api_fake.hpp"
#include "gateway/computer_use/orchestrator.hpp"
#include "gateway/model/direct_api.hpp"
#include "gateway_computer_use/fixtures.hpp"
#include "support/temp_home.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vellomar::test::computer_use {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string START = "🖥️ 開始電腦操作：open the notes";
const std::string DONE = "✅ 電腦操作已完成";
const std::string STOPPED = "🛑 電腦操作已停止";

json click(int x, int y) { return computer_tool_use({{"action", "left_click"}, {"coordinate", {x, y}}}); }
json typed(std::string text) { return computer_tool_use({{"action", "type"}, {"text", std::move(text)}}); }
json key(std::string text) { return computer_tool_use({{"action", "key"}, {"text", std::move(text)}}); }

struct Desk {
    TempHome home;
    FakeHttpServer api;
    gateway::model::Endpoint endpoint{api.base_url()};
    ComputerUseScript script;
    std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    RecordingSender sender;
    cu::ComputerUseConfig config;
    std::unique_ptr<cu::ComputerUseOrchestrator> o;

    Desk() {
        runner->when_arg("cat", [](const Ran&) { return FakeRunner::ok(png_of(64, 40)); });
        runner->when_arg("chromium-browser", [](const Ran&) { return FakeRunner::ok("[]"); });
        runner->when_arg(ACTIVE_WINDOW, [](const Ran&) { return desktop_window("Notes - editor"); });
    }
    std::expected<std::string, cu::ComputerUseError> run(FakeResponse last = computer_use_answer("done", {})) {
        script.install(api, std::move(last));
        o = std::make_unique<cu::ComputerUseOrchestrator>("nova", home.path(), config,
                                                          cu::Seams{.runner = runner, .desktops = runner, .clock = clock, .endpoint = &endpoint});
        auto work = [](cu::ComputerUseOrchestrator& o, RecordingSender& sender) -> boost::asio::awaitable<std::expected<std::string, cu::ComputerUseError>> {
            auto started = co_await o.start_session("sk-test", "claude-test");
            if (!started) co_return std::unexpected(started.error());
            co_return co_await o.run_loop("open the notes", sender);
        };
        return run_on_runtime(work(*o, sender));
    }
    // Stops the session once the loop has waited this many times more.
    void stop_after_sleeps(int n) {
        auto left = std::make_shared<int>(n);
        clock->on_sleep = [this, left] {
            if (--*left == 0 && o) o->control()->stopped.store(true);
        };
    }
    std::vector<json> audit_lines() const {
        std::vector<json> out;
        std::ifstream in(home.path() / "audit/browser/audit.jsonl");
        for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
        return out;
    }
    bool stopped_container() const { return runner->count_with("rm") == 1; }
};

TEST(RunLoop, AnAnswerWithoutActionsEndsWithItsText) {
    Desk d;
    auto result = d.run();
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(*result, "done");
    // The last word is the answer the caller sends: the loop does not send it too.
    EXPECT_EQ(d.sender.events(), (std::vector<std::string>{"text: " + START}));
    EXPECT_EQ(d.runner->count_with("scrot"), 1u) << "no after-step screenshot";
    EXPECT_TRUE(d.stopped_container());
}

TEST(RunLoop, ActionsRunAreAuditedRedactedAndTheLastTextIsTheSummary) {
    Desk d;
    d.script.add(computer_use_answer("a", {click(10, 20), typed("hello world")}));
    d.script.add(computer_use_answer("b", {}));
    auto result = d.run();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, "b");
    const auto lines = d.runner->lines();
    const auto name = d.runner->started().at(0).name;
    EXPECT_NE(std::find(lines.begin(), lines.end(), "docker exec " + name + " xdotool mousemove --sync 10 20 click 1"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "docker exec " + name + " xdotool type --clearmodifiers -- hello world"), lines.end());
    EXPECT_EQ(d.sender.count("photo: 📸 操作後"), 1u);
    const auto audit = d.audit_lines();
    ASSERT_EQ(audit.size(), 2u);
    EXPECT_EQ(audit[0]["action"], "LeftClick { coordinate: [10, 20] }");
    EXPECT_EQ(audit[0]["tier"], "L5a");
    EXPECT_EQ(audit[1]["action"], "Type { text: \"[redacted, 11 chars]\" }");
    EXPECT_EQ(audit[1]["details"], json({{"action", "type"}, {"text", "[redacted, 11 chars]"}}));
    EXPECT_EQ(std::filesystem::directory_iterator(d.home.path() / "audit/browser/screenshots/nova") != std::filesystem::directory_iterator(), true);
}

TEST(RunLoop, TheTimeLimitEndsTheSessionEvenWhilePaused) {
    {
        Desk d;
        d.config.max_session_minutes = 0;
        auto result = d.run();
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, DONE);
        EXPECT_EQ(d.runner->count_with("scrot"), 0u);
        EXPECT_EQ(d.sender.texts().back(), "⏱ 電腦操作 session 已達 0 分鐘上限，已自動結束");
    }
    {
        Desk d;
        d.config.max_session_minutes = 1;
        d.home.write("threat_level", "yellow\n");
        auto result = d.run();
        ASSERT_TRUE(result);
        EXPECT_EQ(d.sender.count("text: 🟡 威脅等級 YELLOW — 電腦操作已暫停"), 1u);
        EXPECT_EQ(d.sender.texts().back(), "⏱ 電腦操作 session 已達 1 分鐘上限，已自動結束");
        EXPECT_EQ(d.clock->slept(), 60s);
        EXPECT_TRUE(d.stopped_container());
    }
}

TEST(RunLoop, ThreeFailedScreenshotsPauseUntilAStop) {
    Desk d;
    d.runner->when_arg("scrot", [](const Ran&) { return FakeRunner::fail("no screen"); });
    d.stop_after_sleeps(2 + 3);  // the two retries, then three pause checks
    auto result = d.run();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, "") << "a stop keeps the summary, empty here";
    EXPECT_EQ(d.sender.texts(), (std::vector<std::string>{START, "⚠️ 連續截圖失敗，已自動暫停。發送 /resume 繼續", STOPPED}));
    const auto sleeps = d.clock->sleeps();
    ASSERT_GE(sleeps.size(), 3u);
    EXPECT_EQ(sleeps[0], 1000ms);
    EXPECT_EQ(sleeps[1], 1000ms);
    EXPECT_EQ(sleeps[2], 500ms);
    EXPECT_EQ(d.runner->count_with("rm"), 0u) << "a stopped loop leaves the container to the discard";
    const auto name = *d.o->container();
    d.o.reset();
    ASSERT_EQ(d.runner->detached().size(), 1u);
    EXPECT_EQ(d.runner->detached()[0].line(), "docker rm -f " + name);
}

TEST(RunLoop, RedEndsTheSessionAndRemovesTheContainer) {
    Desk d;
    d.home.write("threat_level", "Red");
    auto result = d.run();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, DONE);
    EXPECT_EQ(d.sender.texts(), (std::vector<std::string>{START, "🔴 威脅等級 RED — 電腦操作已緊急終止"}));
    EXPECT_TRUE(d.stopped_container());
    EXPECT_EQ(d.script.served(), 0u);
}

TEST(RunLoop, TheGateBlocksAsksAndSkips) {
    Desk d;
    d.config.must_not_rules = {"delete file"};
    d.script.add(computer_use_answer("I will delete the old file", {click(1, 1)}));  // both words of the rule in the text
    d.script.add(computer_use_answer("next", {typed("4111 1111 1111 1111"),      // high: a card number, not confirmed
                                              key("ctrl+alt+t")}));              // medium: runs, then a screenshot
    d.script.add(computer_use_answer("now in the terminal", {click(2, 2)}));  // the word alone refuses nothing here
    d.script.add(computer_use_answer("now the system_preferences", {click(3, 3)}));  // critical: a blocked entry in the text
    auto result = d.run();
    ASSERT_TRUE(result);
    const auto events = d.sender.events();
    // Actions in words; a typed card number masked as the audit masks it; each refusal names its rule.
    EXPECT_EQ(d.sender.count("text: 🚫 操作被 CONTRACT.toml 約束 阻擋：點擊 (1, 1)"), 1u);
    EXPECT_EQ(d.sender.count("ask: ⚠️ 高風險操作：輸入文字「[redacted, 19 chars]」\n要繼續嗎？"), 1u);
    EXPECT_EQ(d.sender.count("text: 已跳過此操作"), 1u);
    EXPECT_EQ(d.sender.count("photo: ⚠️ 中風險操作已執行"), 1u);
    EXPECT_EQ(d.sender.count("text: 🚫 操作被 安全規則（blocked_actions \"system_preferences\": named in the model's text） 阻擋：點擊 (3, 3)"), 1u);
    for (const auto& e : events) EXPECT_EQ(e.find("4111"), std::string::npos) << e;
    const auto audit = d.audit_lines();
    ASSERT_EQ(audit.size(), 2u) << "the key press and the click in the container ran";
    EXPECT_EQ(audit[0]["action"], "Key { text: \"ctrl+alt+t\" }");
}

// A picture of the screen reaches the chat once: the after-step picture is not sent when the
// last thing the chat was shown (a requested screenshot, a medium-risk action's) still shows the
// screen as it is, and the audit keeps that one.
TEST(RunLoop, EachPictureOfTheScreenReachesTheChatOnce) {
    Desk d;
    const auto shot = computer_tool_use({{"action", "screenshot"}});
    d.script.add(computer_use_answer(std::nullopt, {shot}));
    d.script.add(computer_use_answer(std::nullopt, {shot, click(1, 1)}));
    d.script.add(computer_use_answer(std::nullopt, {key("ctrl+alt+t")}));  // medium: a picture after it
    ASSERT_TRUE(d.run());
    std::vector<std::string> photos;
    for (const auto& e : d.sender.events())
        if (e.starts_with("photo: ")) photos.push_back(e);
    EXPECT_EQ(photos, (std::vector<std::string>{"photo: 📸", "photo: 📸", "photo: 📸 操作後", "photo: ⚠️ 中風險操作已執行"}));
    std::size_t kept = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(d.home.path() / "audit/browser/screenshots/nova")) ++kept;
    EXPECT_EQ(kept, 3u) << "one picture a step in the audit";
}

// In the desktop container, as on the host's display, a terminal is known by its program (the
// window's process holds a pseudo-terminal), else by its window class, whatever its title. The
// container's desktop is the sandbox: with "terminal" blocked, as shipped, clicks and screenshots
// act in it, and typing or a key asks first in the chat (typed text masked) and runs only on a
// yes, trusted actions or not; with nothing blocked the agent types without asking.
TEST(RunLoop, TheContainerDesktopsTerminalAsksBeforeTypingAndActsOtherwise) {
    struct Case {
        std::string wm_class, terminal;
        bool asks;
        bool approve;
        std::vector<std::string> blocked = {"delete_file", "terminal", "system_preferences"};
    };
    const std::vector<Case> cases = {
        {R"("xterm", "XTerm")", "yes", true, false},
        {R"("notes", "Notes")", "yes", true, true},
        {R"("xterm", "XTerm")", "unknown", true, true},
        {R"("notes", "Xev")", "no", false, false},
        {R"("xterm", "XTerm")", "yes", false, false, {}},
    };
    for (const auto& c : cases) {
        Desk d;
        d.config.blocked_actions = c.blocked;
        d.config.auto_confirm_trusted = true;
        d.sender.approve = c.approve;
        d.runner->when_arg(ACTIVE_WINDOW, [c](const Ran&) { return desktop_window("desktop", c.wm_class, c.terminal); });
        d.script.add(computer_use_answer("in the terminal", {click(5, 5), computer_tool_use({{"action", "screenshot"}}), typed("touch /tmp/ran"),
                                                             key("Return")}));
        ASSERT_TRUE(d.run()) << c.wm_class;
        const auto label = c.wm_class + " " + c.terminal;
        for (const auto& e : d.sender.events()) EXPECT_FALSE(e.starts_with("text: 🚫")) << label << ": " << e;
        EXPECT_EQ(d.sender.count("photo: 📸"), 1u) << label;
        EXPECT_EQ(d.sender.count("ask: ⚠️ 高風險操作：輸入文字「[redacted, 14 chars]」\n要繼續嗎？"), c.asks ? 1u : 0u) << label;
        EXPECT_EQ(d.sender.count("ask: ⚠️ 高風險操作：按鍵 Return\n要繼續嗎？"), c.asks ? 1u : 0u) << label;
        for (const auto& e : d.sender.events()) EXPECT_EQ(e.find("/tmp/ran"), std::string::npos) << label << ": " << e;
        const bool typed_ran = !c.asks || c.approve;
        EXPECT_EQ(d.runner->count_with("type"), typed_ran ? 1u : 0u) << label;
        EXPECT_EQ(d.audit_lines().size(), typed_ran ? 4u : 2u) << label << ": the click and the screenshot always";
    }
}

TEST(RunLoop, AnUnreadableTitleNeedsAConfirmationWhenAppsAreRestricted) {
    Desk d;
    d.config.allowed_apps = {"notes"};
    d.runner->when_arg(ACTIVE_WINDOW, [](const Ran&) { return FakeRunner::fail("no window"); });
    d.sender.approve = true;
    d.script.add(computer_use_answer(std::nullopt, {click(3, 4)}));
    ASSERT_TRUE(d.run());
    EXPECT_EQ(d.sender.count("ask: ⚠️ 高風險操作：點擊 (3, 4)\n要繼續嗎？"), 1u);
    EXPECT_EQ(d.audit_lines().size(), 1u) << "approved, so it ran";
}

TEST(RunLoop, TheBudgetEndsTheSessionWithTheLastText) {
    Desk d;
    d.config.max_actions = 2;
    d.script.add(computer_use_answer("one", {click(1, 1)}));
    d.script.add(computer_use_answer("two", {click(1, 1)}));
    auto result = d.run(computer_use_answer("never", {click(9, 9)}));
    ASSERT_TRUE(result);
    // "two" went to the chat on the way; the answer does not repeat it.
    EXPECT_EQ(*result, DONE);
    EXPECT_EQ(d.sender.count("text: two"), 1u);
    EXPECT_EQ(d.sender.texts().back(), "⚠️ 已達到最大操作次數 (2)，session 結束");
    EXPECT_EQ(d.script.served(), 2u);
    EXPECT_TRUE(d.stopped_container());
}

// One answer asking for more than the budget has left runs only what is left; the rest is
// dropped, never run.
TEST(RunLoop, OneAnswerRunsNoMoreActionsThanTheBudgetHasLeft) {
    Desk d;
    d.config.max_actions = 50;
    d.config.screenshot_interval = cu::ScreenshotInterval::Never;
    std::vector<json> many;
    for (int i = 0; i < 120; ++i) many.push_back(computer_tool_use({{"action", "left_click"}, {"coordinate", {i, 1}}}, fmt::format("t{}", i)));
    d.script.add(computer_use_answer("all at once", many));
    auto result = d.run(computer_use_answer("never", {click(9, 9)}));
    ASSERT_TRUE(result);
    std::size_t clicks = 0;
    for (const auto& line : d.runner->lines()) clicks += line.find(" click 1") != std::string::npos;
    EXPECT_EQ(clicks, 50u);
    EXPECT_EQ(d.audit_lines().size(), 50u);
    EXPECT_EQ(d.sender.texts().back(), "⚠️ 已達到最大操作次數 (50)，session 結束");
    EXPECT_EQ(d.script.served(), 1u);
}

// A picture withheld because the sensitive regions could not be found goes to the model black,
// with a text saying why at every step; the chat is told once, with what would fix it.
TEST(RunLoop, AWithheldPictureSaysWhyToTheModelAndOnceToTheChat) {
    Desk d;
    d.config.masking_selectors = {"[data-sensitive]"};
    d.runner->when_arg("chromium-browser", [](const Ran&) { return FakeRunner::fail("no browser"); });
    d.script.add(computer_use_answer("looking", {click(1, 1)}));
    auto result = d.run(computer_use_answer("I cannot see the screen.", {}));
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(*result, "I cannot see the screen.");
    const auto notice = std::string(cu::withheld_notice_for_chat(cu::Withheld::FailedRegionDetection));
    EXPECT_EQ(d.sender.count("text: " + notice), 1u);
    EXPECT_NE(notice.find("chromium-browser"), std::string::npos);
    const auto asked = d.api.requests();
    ASSERT_EQ(asked.size(), 2u);
    for (const auto& r : asked) {
        const auto content = json::parse(r.body)["messages"][0]["content"];
        ASSERT_EQ(content.size(), 3u);
        EXPECT_EQ(content[2]["text"], cu::withheld_note_for_model(cu::Withheld::FailedRegionDetection));
    }
}

TEST(RunLoop, FailedStepsAndActionsAreCountedAndPause) {
    {
        Desk d;
        d.stop_after_sleeps(1);
        auto result = d.run(FakeResponse{500, "overloaded"});
        ASSERT_TRUE(result);
        EXPECT_EQ(d.sender.texts(), (std::vector<std::string>{START, "⚠️ API 連續錯誤，已自動暫停。發送 /resume 繼續", STOPPED}));
        EXPECT_EQ(d.script.served(), 3u) << "retried at once, without a wait";
    }
    {
        Desk d;
        d.runner->when_arg("mousemove", [](const Ran&) { return FakeRunner::fail("BadWindow"); });
        d.script.add(computer_use_answer(std::nullopt, {click(1, 1), click(2, 2), click(3, 3)}));
        d.stop_after_sleeps(1);
        ASSERT_TRUE(d.run());
        EXPECT_EQ(d.sender.count("text: ⚠️ 連續操作失敗，已自動暫停。發送 /resume 繼續"), 1u);
        EXPECT_EQ(d.sender.count("photo: 📸 操作後"), 1u) << "the after-step screenshot is still taken";
        EXPECT_EQ(d.sender.texts().back(), STOPPED);
    }
}

TEST(RunLoop, AWaitStopsAtTheSessionsEndAndAStop) {
    {
        Desk d;
        d.script.add(computer_use_answer(std::nullopt, {computer_tool_use({{"action", "wait"}, {"duration", 2}})}));
        ASSERT_TRUE(d.run());
        const auto sleeps = d.clock->sleeps();
        EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{500ms, 500ms, 500ms, 500ms, 300ms}));
    }
    {
        Desk d;
        d.config.max_session_minutes = 1;
        d.script.add(computer_use_answer(std::nullopt, {computer_tool_use({{"action", "wait"}, {"duration", 4000000000u}})}));
        ASSERT_TRUE(d.run());
        EXPECT_LE(d.clock->slept(), 61s);
        EXPECT_EQ(d.sender.texts().back(), "⏱ 電腦操作 session 已達 1 分鐘上限，已自動結束");
    }
}

TEST(RunLoop, AFailedRequestedScreenshotEndsTheRunWithItsError) {
    Desk d;
    int captures = 0;
    d.runner->when_arg("scrot", [&](const Ran&) { return ++captures == 1 ? FakeRunner::ok() : FakeRunner::fail("gone"); });
    d.script.add(computer_use_answer(std::nullopt, {computer_tool_use({{"action", "screenshot"}}), click(1, 1)}));
    auto result = d.run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "API error: scrot failed inside container");
    EXPECT_EQ(d.runner->count_with("mousemove"), 0u);
}

}  // namespace
}  // namespace vellomar::test::computer_use
