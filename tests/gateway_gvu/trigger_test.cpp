// Starting runs outside the chat path: who may evolve, the trigger context, the refusals, and
// what the metacognition learns from each outcome.
#include "gateway/gvu/trigger.hpp"

#include "quiet_engine.hpp"

#include "core/runtime.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace vellomar::gateway::gvu {
namespace {

namespace ln = channel_reply::learning_task;
using Reply = std::expected<std::string, std::string>;

// Only the metacognition side of the engine is reached from a trigger.
using MetaOnlyEngine = test_doubles::QuietEngine;

TEST(GvuTrigger, OnlyAnExplicitBooleanEnables) {
    test::TempHome home;
    struct Case {
        std::optional<std::string> toml;
        bool enabled;
    };
    const Case cases[] = {
        {"[evolution]\ngvu_enabled = true\n", true},
        {"[evolution]\ngvu_enabled = false\n", false},
        {"[evolution]\ngvu_enabled = \"true\"\n", false},
        {"[evolution]\nmax_silence_hours = 3\n", false},
        {"gvu_enabled = true\n", false},
        {"[evolution\ngvu_enabled = true\n", false},
        {std::nullopt, false},
    };
    int i = 0;
    for (const auto& c : cases) {
        const auto rel = "agents/a" + std::to_string(i++);
        std::filesystem::create_directories(home / rel);
        if (c.toml) home.write(rel + "/agent.toml", *c.toml);
        EXPECT_EQ(agent_gvu_enabled(home / rel), c.enabled) << c.toml.value_or("(no file)");
    }
}

TEST(GvuTrigger, ContextText) {
    EXPECT_EQ(build_trigger_context("ada", ln::ErrorCategory::Critical, GvuTriggerSource::ForcedReflection, 1.0, std::nullopt),
              "[gvu_trigger] agent=ada source=forced_reflection category=Critical composite_error=1.000");
    EXPECT_EQ(build_trigger_context("ada", ln::ErrorCategory::Significant, GvuTriggerSource::SubagentDispatch, 0.4567, "asked x"),
              "[gvu_trigger] agent=ada source=subagent_dispatch category=Significant composite_error=0.457\n\nasked x");
    EXPECT_EQ(build_trigger_context("ada", ln::ErrorCategory::Critical, GvuTriggerSource::ForcedReflection, 1.0, ""),
              "[gvu_trigger] agent=ada source=forced_reflection category=Critical composite_error=1.000");
}

TEST(GvuTrigger, RefusalsAndMetacognition) {
    test::TempHome home;
    core::Runtime rt{1};
    MetaOnlyEngine engine;
    std::vector<std::string> prompts;
    GvuTriggerCtx ctx{home.path(), std::make_shared<GvuLoop>(home / "evolution.db"), nullptr,
                      [&](std::string prompt, std::string) -> boost::asio::awaitable<Reply> {
                          prompts.push_back(prompt);
                          co_return std::unexpected(std::string("offline"));
                      }};
    const auto dir = home / "agents/ada";
    const auto run = [&](const GvuTriggerCtx& c, ln::ErrorCategory category) {
        return rt.block_on(maybe_run_gvu(c, &engine, "ada", dir, category, 0.9, GvuTriggerSource::SubagentDispatch, "why"));
    };
    EXPECT_EQ(std::get<std::string>(run(GvuTriggerCtx{}, ln::ErrorCategory::Critical)), "gvu_loop unavailable");
    EXPECT_EQ(std::get<std::string>(run(ctx, ln::ErrorCategory::Moderate)), "category Moderate does not warrant GVU");
    EXPECT_EQ(std::get<std::string>(run(ctx, ln::ErrorCategory::Critical)), "agent.toml [evolution] gvu_enabled = false");
    EXPECT_TRUE(engine.recorded.empty());

    // Enabled, but no SOUL.md: a skip that counts as a failure for the category.
    home.write("agents/ada/agent.toml", "[evolution]\ngvu_enabled = true\n");
    auto outcome = run(ctx, ln::ErrorCategory::Significant);
    ASSERT_TRUE(std::holds_alternative<GvuSkipped>(std::get<GvuOutcome>(outcome)));
    ASSERT_EQ(engine.recorded.size(), 1U);
    EXPECT_EQ(engine.recorded[0], std::make_pair(ln::ErrorCategory::Significant, false));

    // The engine's budget of one generation; the failing model defers, which records nothing.
    home.write("agents/ada/SOUL.md", "# Ada\n## Values\n- be honest\n");
    outcome = run(ctx, ln::ErrorCategory::Critical);
    ASSERT_TRUE(std::holds_alternative<GvuDeferred>(std::get<GvuOutcome>(outcome)));
    ASSERT_EQ(prompts.size(), 1U);
    EXPECT_NE(prompts[0].find("[gvu_trigger] agent=ada source=subagent_dispatch category=Critical composite_error=0.900\n\nwhy"),
              std::string::npos);
    EXPECT_EQ(engine.recorded.size(), 1U);

    // Skips for an open window or a busy agent say nothing about the error.
    record_outcome_to_metacognition(GvuSkipped{"Active observation period until x"}, "ada", ln::ErrorCategory::Critical, &engine);
    record_outcome_to_metacognition(GvuSkipped{std::string(GVU_ALREADY_RUNNING)}, "ada", ln::ErrorCategory::Critical, &engine);
    EXPECT_EQ(engine.recorded.size(), 1U);
    record_outcome_to_metacognition(GvuApplied{}, "ada", ln::ErrorCategory::Critical, &engine);
    EXPECT_EQ(engine.recorded.back(), std::make_pair(ln::ErrorCategory::Critical, true));
}

// The reply path's entries and the dispatcher's come back to the learning task as they were
// stored: same id, same time, same gradient, which the task hands to the run unchanged.
TEST(GvuTrigger, TheLearningNotebookKeepsEachMistakesIdAndGradient) {
    test::TempHome home;
    auto notebook = std::make_shared<MistakeNotebook>(home / "evolution.db");
    auto learning_view = learning_mistake_log(notebook);
    const auto reply = build_mistake_entry("ada", "web:1", MistakeCategory::Factual, "when is it", "tomorrow",
                                           "User expressed dissatisfaction", std::nullopt);
    ASSERT_TRUE(learning_view->record(reply));
    ASSERT_TRUE(learning_view->record_hallucination("ada", "task-1", "send_email", "gmail_send", "sent it"));

    auto got = learning_view->query_by_agent("ada", 5);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 2U);
    const auto& hallucination = (*got)[0];
    EXPECT_EQ(hallucination.category, MistakeCategory::Hallucination);
    EXPECT_EQ(hallucination.gradient.source_layer, "action_claim_verifier");
    EXPECT_EQ(hallucination, notebook->query_by_agent("ada", 5)[0]);
    const auto& factual = (*got)[1];
    EXPECT_EQ(factual.id, reply.id);
    EXPECT_EQ(factual.gradient, reply.gradient);
    EXPECT_EQ(core::to_rfc3339(factual.timestamp), core::to_rfc3339(reply.timestamp));
}

}  // namespace
}  // namespace vellomar::gateway::gvu
