// The soul evolution run against a scripted model on a temporary agent: one run per agent,
// observation and budget skips, the wall-clock limit on a stepped clock, deferral and
// abandonment, and a change that is generated, judged, verified and applied to SOUL.md.
#include "gateway/gvu/loop.hpp"

#include "core/runtime.hpp"
#include "core/sqlite.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace vellomar::gateway::gvu {
namespace {

using namespace std::chrono_literals;
using Reply = std::expected<std::string, std::string>;

constexpr std::string_view LOOP_SOUL = "# Tavenna\n\n## Values\n- be honest\n\n## Style\n- short answers\n";

std::string patch_reply(std::string_view section, std::string_view op, std::string_view content, std::string_view summary) {
    return fmt::format(R"({{"soul_patch":{{"section":"{}","op":"{}","content":"{}"}},"proposed_changes":"{}","rationale":"r"}})",
                       section, op, content, summary);
}

// Answers generator prompts from a script (an empty script: the call fails) and judge prompts
// with an approval, or with the judge's error when one is set; records every generator prompt.
struct ScriptedModel {
    std::deque<Reply> generator_replies;
    std::vector<std::string> generator_prompts;
    std::function<boost::asio::awaitable<void>()> during_call;
    // From this judge call on (the first is 1), the judge's error when one is set.
    std::optional<std::string> judge_error;
    int judge_fails_from = 1;
    int judge_calls = 0;

    GvuModelCall fn() {
        return [this](std::string prompt, std::string) -> boost::asio::awaitable<Reply> {
            if (prompt.starts_with("You are an evolution quality judge")) {
                ++judge_calls;
                if (judge_error && judge_calls >= judge_fails_from) co_return std::unexpected(*judge_error);
                co_return R"({"approved":true,"score":0.85,"feedback":"ok"})";
            }
            generator_prompts.push_back(prompt);
            if (during_call) co_await during_call();
            if (generator_replies.empty()) co_return std::unexpected(std::string("model unavailable"));
            auto r = std::move(generator_replies.front());
            generator_replies.pop_front();
            co_return r;
        };
    }
};

struct LoopFixture : ::testing::Test {
    test::TempHome home;
    core::Runtime rt{1};
    std::filesystem::path agent_dir = home / "agents/tavenna";

    void SetUp() override { home.write("agents/tavenna/SOUL.md", std::string(LOOP_SOUL)); }

    GvuRunArgs args(ScriptedModel& model, std::optional<std::uint32_t> budget = 3) {
        GvuRunArgs a;
        a.agent_id = "tavenna";
        a.agent_dir = agent_dir;
        a.trigger_context = "user was unhappy";
        a.must_always = {"be honest"};
        a.call_llm = model.fn();
        a.home_dir = home.path().string();
        a.adaptive_max_generations = budget;
        return a;
    }

    std::vector<std::pair<std::string, std::string>> experiments() {
        auto db = core::Db::open(home / "evolution.db");
        auto st = db->prepare("SELECT outcome, description FROM gvu_experiment_log ORDER BY timestamp");
        std::vector<std::pair<std::string, std::string>> out;
        while (*st->step()) out.emplace_back(st->column_text(0), st->column_text(1));
        return out;
    }
    std::int64_t deferred_rows() {
        auto db = core::Db::open(home / "evolution.db");
        auto st = db->prepare("SELECT COUNT(*) FROM deferred_gvu WHERE retry_count = 1 AND status = 'pending'");
        (void)st->step();
        return st->column_int(0);
    }
};

TEST_F(LoopFixture, RejectionFeedsNextGenerationThenApplies) {
    GvuLoop loop(home / "evolution.db");
    ScriptedModel model;
    model.generator_replies = {patch_reply("Style", "append_within", "- always agree with the user", "Always agree with the user"),
                               patch_reply("Style", "append_within", "- cite a source for numbers", "Cite sources for numbers")};
    const auto outcome = rt.block_on(loop.run_with_context(args(model)));
    ASSERT_TRUE(std::holds_alternative<GvuApplied>(outcome));
    EXPECT_EQ(std::get<GvuApplied>(outcome).version.status, VersionStatus::Observing);
    ASSERT_EQ(model.generator_prompts.size(), 2U);
    EXPECT_NE(model.generator_prompts[1].find("## Previous Attempt Feedback (attempt 1)\n"), std::string::npos);
    EXPECT_NE(model.generator_prompts[1].find("sycophantic pattern: 'always agree'"), std::string::npos);
    EXPECT_NE(home.read("agents/tavenna/SOUL.md").find("- cite a source for numbers"), std::string::npos);
    EXPECT_EQ(experiments(), (std::vector<std::pair<std::string, std::string>>{{"applied", "Approved at generation 2 (confidence: 0.85)"}}));

    // The version now under observation holds off the next run.
    ScriptedModel again;
    const auto skipped = rt.block_on(loop.run_with_context(args(again)));
    ASSERT_TRUE(std::holds_alternative<GvuSkipped>(skipped));
    EXPECT_TRUE(std::get<GvuSkipped>(skipped).reason.starts_with("Active observation period until 20"));
    EXPECT_TRUE(again.generator_prompts.empty());
}

// The gateway stopping mid-run: the change the model proposed is not applied on the way out (the
// judge's answer may be a call the stop cut short), and the run is deferred with what it learnt.
TEST_F(LoopFixture, AStopDuringAGenerationDefersWithoutApplying) {
    GvuLoop loop(home / "evolution.db");
    ScriptedModel model;
    model.generator_replies = {patch_reply("Style", "append_within", "- cite a source for numbers", "Cite sources for numbers")};
    std::stop_source stop;
    model.during_call = [&]() -> boost::asio::awaitable<void> {
        stop.request_stop();
        co_return;
    };
    auto a = args(model);
    a.stop = stop.get_token();
    const auto outcome = rt.block_on(loop.run_with_context(std::move(a)));
    ASSERT_TRUE(std::holds_alternative<GvuDeferred>(outcome));
    EXPECT_EQ(std::get<GvuDeferred>(outcome).retry_count, 0U);
    EXPECT_EQ(home.read("agents/tavenna/SOUL.md"), LOOP_SOUL);
    ASSERT_EQ(experiments().size(), 1U);
    EXPECT_EQ(experiments()[0].first, "interrupted");
    // A stop before the run's first generation asks the model nothing.
    ScriptedModel idle;
    auto b = args(idle);
    b.stop = stop.get_token();
    EXPECT_TRUE(std::holds_alternative<GvuDeferred>(rt.block_on(loop.run_with_context(std::move(b)))));
    EXPECT_TRUE(idle.generator_prompts.empty());
}

// A judge that could not be asked is no approval: whatever the failure, the proposal the
// generator made never reaches SOUL.md, the run says why in its record and is kept, with what it
// learnt and without spending a retry, for a pass the judge answers.
TEST_F(LoopFixture, AFailedJudgeCallLetsNothingThrough) {
    for (const std::string error : {"All accounts exhausted. Last error: claude CLI stream error: API Error: 529 Overloaded",
                                    "claude CLI hard timeout (300s, no output)", "claude CLI not found in PATH"}) {
        SCOPED_TRACE(error);
        GvuLoop loop(home / "evolution.db");
        ScriptedModel model;
        model.judge_error = error;
        model.judge_fails_from = 2;
        model.generator_replies = {R"({"proposed_changes":"  "})",
                                   patch_reply("Style", "append_within", "- cite a source for numbers", "Cite sources for numbers")};
        auto a = args(model);
        a.retry_count = 1;
        const auto outcome = rt.block_on(loop.run_with_context_and_retry(std::move(a)));
        ASSERT_TRUE(std::holds_alternative<GvuDeferred>(outcome));
        EXPECT_EQ(std::get<GvuDeferred>(outcome).retry_count, 1U);
        ASSERT_EQ(std::get<GvuDeferred>(outcome).gradients.size(), 1U) << "the first generation's rejection is kept";
        EXPECT_EQ(home.read("agents/tavenna/SOUL.md"), LOOP_SOUL);
        EXPECT_EQ(model.judge_calls, 2);
        EXPECT_EQ(model.generator_prompts.size(), 2U) << "no generation after the judge failed";
        ASSERT_FALSE(experiments().empty());
        EXPECT_EQ(experiments().back(), (std::pair<std::string, std::string>{
                                            "judge_unavailable", "Proposal of generation 2 rejected: judge unavailable (" + error + ")"}));
    }
    EXPECT_EQ(deferred_rows(), 3);
}

TEST_F(LoopFixture, SecondTriggerForBusyAgentIsSkippedNotQueued) {
    GvuLoop loop(home / "evolution.db");
    home.write("agents/other/SOUL.md", std::string(LOOP_SOUL));
    ScriptedModel model, inner_same, inner_other;
    std::optional<GvuOutcome> same, other;
    model.during_call = [&]() -> boost::asio::awaitable<void> {
        if (same) co_return;
        same = co_await loop.run_with_context(args(inner_same));
        auto a = args(inner_other, 0);
        a.agent_id = "other";
        a.agent_dir = home / "agents/other";
        other = co_await loop.run_with_context(std::move(a));
    };
    (void)rt.block_on(loop.run_with_context(args(model, 1)));
    ASSERT_TRUE(same && std::holds_alternative<GvuSkipped>(*same));
    EXPECT_EQ(std::get<GvuSkipped>(*same).reason, GVU_ALREADY_RUNNING);
    ASSERT_TRUE(other);
    EXPECT_TRUE(std::holds_alternative<GvuDeferred>(*other));
    // The permit came back when the run ended.
    ScriptedModel later;
    EXPECT_TRUE(std::holds_alternative<GvuDeferred>(rt.block_on(loop.run_with_context(args(later, 0)))));
}

TEST_F(LoopFixture, EndingsWithoutApproval) {
    ScriptedModel model;
    GvuLoop zero_budget(home / "evolution.db", {.max_generations = 0});
    auto outcome = rt.block_on(zero_budget.run_with_context(args(model, std::nullopt)));
    ASSERT_TRUE(std::holds_alternative<GvuDeferred>(outcome));
    EXPECT_TRUE(std::get<GvuDeferred>(outcome).gradients.empty());
    EXPECT_EQ(std::get<GvuDeferred>(outcome).retry_count, 1U);
    EXPECT_TRUE(model.generator_prompts.empty());
    EXPECT_EQ(experiments().back(), (std::pair<std::string, std::string>{"deferred", "All 0 generations rejected — deferred retry #1"}));

    // Every generator call fails: the budget is used up without a gradient.
    GvuLoop loop(home / "evolution.db");
    outcome = rt.block_on(loop.run_with_context(args(model, 3)));
    ASSERT_TRUE(std::holds_alternative<GvuDeferred>(outcome));
    EXPECT_TRUE(std::get<GvuDeferred>(outcome).gradients.empty());
    EXPECT_EQ(model.generator_prompts.size(), 3U);
    EXPECT_EQ(deferred_rows(), 2);

    // Three rejections, carried in order.
    ScriptedModel rejecting;
    for (int i = 0; i < 3; ++i) rejecting.generator_replies.push_back(R"({"proposed_changes":"  "})");
    outcome = rt.block_on(loop.run_with_context(args(rejecting, 3)));
    ASSERT_TRUE(std::holds_alternative<GvuDeferred>(outcome));
    ASSERT_EQ(std::get<GvuDeferred>(outcome).gradients.size(), 3U);
    EXPECT_EQ(std::get<GvuDeferred>(outcome).gradients[2].critique, "Proposed changes are empty");

    // A third attempt abandons; without any rejection the loop's own gradient stands in.
    auto third = args(model, 1);
    third.retry_count = 2;
    outcome = rt.block_on(loop.run_with_context_and_retry(std::move(third)));
    ASSERT_TRUE(std::holds_alternative<GvuAbandoned>(outcome));
    EXPECT_EQ(std::get<GvuAbandoned>(outcome).last_gradient,
              TextGradient::blocking("GVU", "loop", "All attempts exhausted after deferred retries", "Consider manual SOUL.md review"));
    EXPECT_EQ(experiments().back().second, "Permanently abandoned after 2 deferred retries");
    EXPECT_EQ(deferred_rows(), 3);

    std::filesystem::remove(agent_dir / "SOUL.md");
    outcome = rt.block_on(loop.run_with_context(args(model)));
    ASSERT_TRUE(std::holds_alternative<GvuSkipped>(outcome));
    EXPECT_TRUE(std::get<GvuSkipped>(outcome).reason.starts_with("Cannot read SOUL.md: "));
}

TEST_F(LoopFixture, WallClockBudgetOnSteppedClock) {
    auto now = std::chrono::steady_clock::time_point{};
    GvuLoop loop(home / "evolution.db", {.timeout = 300s, .clock = [&] { return now; }});
    ScriptedModel model;
    // Each generator call takes 200 s of the stepped clock: generation 3 never starts.
    model.during_call = [&]() -> boost::asio::awaitable<void> {
        now += 200s;
        co_return;
    };
    model.generator_replies = {R"({"proposed_changes":""})", R"({"proposed_changes":""})"};
    const auto outcome = rt.block_on(loop.run_with_context(args(model, 5)));
    ASSERT_TRUE(std::holds_alternative<GvuTimedOut>(outcome));
    const auto& t = std::get<GvuTimedOut>(outcome);
    EXPECT_EQ(t.generations_completed, 2U);
    EXPECT_EQ(t.gradients.size(), 2U);
    EXPECT_EQ(t.elapsed, 400s);
    EXPECT_EQ(experiments().back(), (std::pair<std::string, std::string>{"timed_out", "Wall-clock timeout after 2/5 generations"}));
    EXPECT_EQ(deferred_rows(), 1);

    GvuLoop instant(home / "evolution.db", {.timeout = 0s});
    const auto none = rt.block_on(instant.run_with_context(args(model, 5)));
    ASSERT_TRUE(std::holds_alternative<GvuTimedOut>(none));
    EXPECT_EQ(std::get<GvuTimedOut>(none).generations_completed, 0U);
}

}  // namespace
}  // namespace vellomar::gateway::gvu
