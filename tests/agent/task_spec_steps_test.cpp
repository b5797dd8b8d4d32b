/*
 * Follows a plan of steps through its life without running any agent: reading the planner's reply,
 * wording the prompt for a step, marking steps passed or failed, and replacing the rest of the
 * plan. The methods change the plan in place, so the checks look at step states, plan status and
 * counters after each call. Steps are addressed by position from zero, while prompts count them
 * from one.
 */
#include "agent/task_spec.hpp"

#include <gtest/gtest.h>

using namespace vellomar;
using agent::StepFailureAction;
using agent::StepStatus;
using agent::TaskSpec;

namespace {

// The description is derived from the id, so the text expected in prompts and briefings tells
// which step it came from.
agent::Step step_of(std::uint8_t id, StepStatus status, std::vector<std::uint8_t> deps = {}) {
    agent::Step s;
    s.id = id;
    s.description = "step " + std::to_string(id);
    s.status = status;
    s.depends_on = std::move(deps);
    return s;
}

agent::StepResult result_of(std::string output) {
    agent::StepResult r;
    r.output = std::move(output);
    return r;
}

}  // namespace

TEST(TaskSpecSteps, PromptCarriesOnlyTheSectionsThatApply) {
    auto fresh_step = step_of(0, StepStatus::Pending);
    fresh_step.acceptance_criteria = {{"cites sources", agent::VerificationMethod::Manual}, {"is short", agent::VerificationMethod::Auto}};
    auto plan = TaskSpec::create("lead", "ship it", {fresh_step, step_of(1, StepStatus::Pending)});
    EXPECT_EQ(*agent::build_step_prompt(plan, 0),
              "## Task: ship it\nYou are executing step 1 of 2.\n\n## Your Step\nstep 0\n\n"
              "## Acceptance Criteria\n- cites sources\n- is short");
    // Position 2 is one past the last step, and the result is empty instead of a prompt.
    EXPECT_FALSE(agent::build_step_prompt(plan, 2));

    plan.mark_passed(0, result_of(std::string(250, 'x')));
    // Two retries already made mean that the next attempt is the third, which is the number the
    // prompt shows. At zero retries, as in the first prompt, the section is absent.
    plan.steps[1].retry_count = 2;
    // The 250 characters of output are cut to 200 in the briefing, so that one long result cannot
    // fill the prompts of the steps after it.
    EXPECT_EQ(plan.completed_steps_briefing(), "Step 0: step 0 → " + std::string(200, 'x'));
    EXPECT_EQ(*agent::build_step_prompt(plan, 1), "## Task: ship it\nYou are executing step 2 of 2.\n\n## Prior Steps\nStep 0: step 0 → " +
                                                      std::string(200, 'x') +
                                                      "\n\n## Your Step\nstep 1\n\n## Retry\nThis is attempt 3 (previous attempts "
                                                      "failed). Please try a different approach.");
    // Characters, not bytes.
    plan.steps[0].result->output = std::string(3, 'a') + "é";
    EXPECT_EQ(plan.completed_steps_briefing(), "Step 0: step 0 → aaaé");
}

TEST(TaskSpecSteps, MarkPassedCompletesThePlanOnceEveryStepIsDone) {
    // A skipped step counts as done, so passing step 0 alone is enough to complete the plan.
    auto plan = TaskSpec::create("lead", "g", {step_of(0, StepStatus::Pending), step_of(1, StepStatus::Skipped)});
    auto r = result_of("done");
    r.artifacts = {{"file", "a.md"}};
    // No step has this position: the call changes nothing, and step 0 is still pending afterwards.
    plan.mark_passed(5, r);
    EXPECT_EQ(plan.steps[0].status, StepStatus::Pending);
    plan.mark_passed(0, r);
    EXPECT_EQ(plan.steps[0].status, StepStatus::Passed);
    EXPECT_EQ(plan.artifacts, r.artifacts);
    EXPECT_EQ(plan.status, agent::TaskStatus::Completed);
}

TEST(TaskSpecSteps, MarkFailedRetriesTwiceThenReplansWhileAllowedThenAbandons) {
    using Kind = StepFailureAction::Kind;
    // Each step gets two retries. What the third failure leads to depends on the replans already
    // used: with 0 or 1 the plan goes back to Planned for a new one, with 2 it is abandoned and
    // marked Failed.
    for (std::uint8_t replans : {0, 1, 2}) {
        auto plan = TaskSpec::create("lead", "g", {step_of(0, StepStatus::Running)});
        plan.replan_count = replans;
        EXPECT_EQ(plan.mark_failed(0, "boom"), (StepFailureAction{Kind::Retry, 0, 1, "boom"}));
        // A retry puts the step back to Pending, so it can be picked up again like a fresh one;
        // only the third failure leaves it Failed.
        EXPECT_EQ(plan.steps[0].status, StepStatus::Pending);
        EXPECT_EQ(plan.mark_failed(0, "boom"), (StepFailureAction{Kind::Retry, 0, 2, "boom"}));
        auto third = plan.mark_failed(0, "boom");
        EXPECT_EQ(plan.steps[0].status, StepStatus::Failed);
        if (replans < 2) {
            EXPECT_EQ(third.kind, Kind::Replan);
            EXPECT_EQ(plan.status, agent::TaskStatus::Planned);
        } else {
            EXPECT_EQ(third.kind, Kind::Abandon);
            EXPECT_EQ(third.error, "Step 0 failed after 3 retries and 2 replans: boom");
            EXPECT_EQ(plan.status, agent::TaskStatus::Failed);
        }
    }
    auto plan = TaskSpec::create("lead", "g", {});
    // The copy is compared as a whole, so an invalid position may report its error but must not
    // touch any part of the plan.
    const auto before = plan;
    EXPECT_EQ(plan.mark_failed(3, "x").error, "Invalid step index: 3");
    EXPECT_EQ(plan, before);
}

TEST(TaskSpecSteps, ReplanKeepsPassedStepsAndRenumbersTheNewOnes) {
    auto plan = TaskSpec::create("lead", "g",
                                 {step_of(0, StepStatus::Passed), step_of(1, StepStatus::Failed), step_of(2, StepStatus::Passed)});
    plan.replan({step_of(0, StepStatus::Pending, {0}), step_of(1, StepStatus::Pending, {1}), step_of(2, StepStatus::Pending, {5})});
    std::vector<int> ids, deps;
    for (const auto& s : plan.steps) ids.push_back(s.id);
    // Dependencies of new steps count within the new list and are moved up by the two kept steps:
    // 0 becomes 2 and 1 becomes 3. The 5 names none of the three new steps and stays as it is.
    for (std::size_t i = 2; i < plan.steps.size(); ++i) deps.push_back(plan.steps[i].depends_on.at(0));
    EXPECT_EQ(ids, (std::vector<int>{0, 2, 2, 3, 4}));
    EXPECT_EQ(deps, (std::vector<int>{2, 3, 5}));
    // The two passed steps take positions 0 and 1, so work resumes at position 2, the first new
    // step.
    EXPECT_EQ(plan.current_step, 2u);
    EXPECT_EQ(plan.replan_count, 1);
}

TEST(TaskSpecSteps, PlannerRepliesAreReadAsData) {
    // The array is found inside prose and a code fence. Of the dependencies only whole numbers
    // that fit a step id survive: -1, 2.5, the string and 300 are dropped, which leaves 1 and 2.
    // Missing fields get defaults, and a method is read without regard to case.
    auto two = agent::parse_planner_response(
        "Here you go:\n```json\n[{\"description\": \"look\"}, {\"agent\": \"coder\", \"depends_on\": [1, -1, 2.5, \"3\", 2, 300],"
        " \"acceptance_criteria\": [\"bare\", {\"description\": \"d\", \"method\": \"AUTO\"}, {\"method\": \"llm_judge\"}]}]\n```\nDone.");
    ASSERT_TRUE(two) << two.error();
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ((*two)[0].description, "look");
    EXPECT_EQ((*two)[0].agent, "");
    EXPECT_EQ((*two)[1].id, 1);
    EXPECT_EQ((*two)[1].description, "(no description)");
    EXPECT_EQ((*two)[1].agent, "coder");
    EXPECT_EQ((*two)[1].depends_on, (std::vector<std::uint8_t>{1, 2}));
    const auto& crit = (*two)[1].acceptance_criteria;
    ASSERT_EQ(crit.size(), 3u);
    EXPECT_EQ(crit[0], (agent::Criterion{"", agent::VerificationMethod::Auto}));
    EXPECT_EQ(crit[1].method, agent::VerificationMethod::Auto);
    EXPECT_EQ(crit[2].method, agent::VerificationMethod::LlmJudge);
    EXPECT_EQ((*two)[1].status, StepStatus::Pending);

    std::string many = "[";
    // 257 empty steps are one more than ids from 0 to 255 can number.
    for (int i = 0; i < 257; ++i) many += i ? ",{}" : "{}";
    many += "]";
    // The text taken runs from the first opening bracket to the last closing one. That is why "[1]
    // and [2]" is found but fails to parse, and why a closing bracket that comes only before the
    // opening one does not count.
    for (auto [reply, error] : std::vector<std::pair<std::string, std::string>>{
             {"no plan here", "No JSON array found in planner response"},
             {"[ {", "No closing bracket found in planner response"},
             {"] then [", "No closing bracket found in planner response"},
             {"[]", "Planner produced zero steps"},
             {"[1] and [2]", "JSON parse error: "},
             {many, "Planner produced too many steps"}}) {
        auto r = agent::parse_planner_response(reply);
        ASSERT_FALSE(r) << reply;
        // Only the beginning is compared, because a parse error goes on with details from the JSON
        // library.
        EXPECT_TRUE(r.error().starts_with(error)) << r.error();
    }
}
