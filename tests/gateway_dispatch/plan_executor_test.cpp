// The plan executor with a turn double and a back-off wait that returns at once.
#include "gateway/dispatch/plan_executor.hpp"

#include "dispatch_fixture.hpp"

#include <gtest/gtest.h>

using namespace vellomar;
namespace gd = vellomar::gateway::dispatch;
using agent::StepStatus;
using agent::TaskStatus;

namespace {

// `dir` is built from `home`, so `home` has to stay declared above it. The wait callback made by
// executor() keeps a pointer to this object, so a PlanHome must outlive the executors it hands
// out.
struct PlanHome {
    test::TempHome home;
    core::Runtime rt{2};
    test::TurnDouble turns;
    std::vector<std::chrono::seconds> waits;
    std::function<void()> during_wait;
    std::filesystem::path dir = home.path() / "agents/lead";

    std::shared_ptr<gd::TaskPlanExecutor> executor() {
        gd::DispatchDeps deps;
        deps.select = turns.selector();
        // Notes the requested back-off and finishes without suspending, so a retry costs no real
        // time. `during_wait` runs at this point to let a test change the plan file between two
        // attempts.
        auto wait = [this](std::chrono::seconds d) -> boost::asio::awaitable<void> {
            waits.push_back(d);
            if (during_wait) during_wait();
            co_return;
        };
        return std::make_shared<gd::TaskPlanExecutor>(rt.io().get_executor(), std::move(deps), std::move(wait));
    }
    // Saves the plan before dispatch, so a turn callback can already read it with stored().
    // Success here does not mean that the plan completed: a plan with a failed step can return it
    // too, so tests read the outcome from the stored status.
    std::expected<void, std::string> run(agent::TaskSpec& plan) {
        EXPECT_TRUE(plan.save(dir));
        auto ex = executor();
        return rt.block_on(ex->dispatch_taskspec(home.path(), dir, plan));
    }
    agent::TaskSpec stored(const std::string& id) { return *agent::TaskSpec::load(dir, id); }
    std::vector<std::string> prompts_heads() {
        std::vector<std::string> out;
        for (const auto& r : turns.seen) out.push_back(r.prompt.substr(0, r.prompt.find('\n', r.prompt.find('\n') + 1)));
        return out;
    }
};

// The description "do N" is the mark by which tests recognise a step inside a prompt. An empty
// agent leaves the step to the plan's owner.
agent::Step plan_step(std::uint8_t id, std::vector<std::uint8_t> deps = {}, std::string agent = "") {
    agent::Step s;
    s.id = id;
    s.description = "do " + std::to_string(id);
    s.depends_on = std::move(deps);
    s.agent = std::move(agent);
    return s;
}

}  // namespace

TEST(PlanExecutor, StepsRunInDependencyOrderAndThePlanCompletes) {
    PlanHome h;
    auto plan = agent::TaskSpec::create("lead", "g", {plan_step(2, {1}, "helper"), plan_step(1), plan_step(3, {1, 2})});
    // What a step's turn finds stored: itself running, and every step before it passed with its
    // answer (a reader of the plan file, or a restart, never sees a finished step as running).
    std::vector<std::string> seen_stored;
    h.turns.answer = [&](const gd::TurnRequest&) {
        std::string row;
        // One letter per step, in stored order: P for passed with a result, ? for passed without
        // one, R for running, a dot for other states. During the second turn step 1 has passed,
        // step 2 runs and step 3 waits, which gives "RP.".
        for (const auto& s : h.stored(plan.task_id).steps)
            row += s.status == StepStatus::Passed ? (s.result ? 'P' : '?') : s.status == StepStatus::Running ? 'R' : '.';
        seen_stored.push_back(row);
        return gd::TextResult("answer");
    };
    auto ran = h.run(plan);
    ASSERT_TRUE(ran) << ran.error();
    std::vector<std::string> order;
    // The heading with its line break is 13 characters long, and the 4 after it hold a whole
    // description such as "do 1"; an id of two digits would be cut.
    for (const auto& r : h.turns.seen) order.push_back(r.prompt.substr(r.prompt.find("## Your Step\n") + 13, 4));
    EXPECT_EQ(order, (std::vector<std::string>{"do 1", "do 2", "do 3"}));
    EXPECT_EQ(h.turns.seen[1].agent_id, "helper");
    EXPECT_EQ(h.turns.seen[0].agent_id, "lead");
    EXPECT_EQ(h.turns.seen[0].context.delegation_env->at("VELLOMAR_DELEGATION_ORIGIN"), "lead");
    auto stored = h.stored(plan.task_id);
    EXPECT_EQ(stored.status, TaskStatus::Completed);
    EXPECT_EQ(stored.steps[1].result->output, "answer");
    // Steps are stored in the plan's order: (2 after 1), (1), (3 after 1 and 2).
    EXPECT_EQ(seen_stored, (std::vector<std::string>{".R.", "RP.", "PPR"}));
}

// A passed step is on disk before anything else happens: a crash before the next step starts
// loses nothing.
TEST(PlanExecutor, APassedStepIsStoredBeforeTheNextStepStarts) {
    PlanHome h;
    test::InfoLogs info;
    auto plan = agent::TaskSpec::create("lead", "g", {plan_step(1), plan_step(2, {1})});
    std::vector<std::string> at_next_start;
    const int tap = log::add_tap([&](log::Level, std::string_view, std::string_view line) {
        // The tap sees other log lines too. This one marks the start of step 2, so the file read
        // next shows what a crash at that moment would leave behind.
        if (line.find("Executing step: do 2") == std::string_view::npos) return;
        const auto stored = h.stored(plan.task_id).steps.at(0);
        at_next_start.push_back(stored.status == StepStatus::Passed && stored.result ? stored.result->output : "not stored");
    });
    h.turns.answer = [](const gd::TurnRequest&) { return gd::TextResult("step answer"); };
    auto ran = h.run(plan);
    // Comes before the assertion because a failing ASSERT leaves the function, and the tap holds
    // references to locals that would then be gone.
    log::remove_tap(tap);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(at_next_start, (std::vector<std::string>{"step answer"}));
}

TEST(PlanExecutor, AnUnmetDependencyOrABadStepAgentFailsThePlan) {
    PlanHome h;
    // No step has id 9, so step 1 can never become ready. Step 0 still runs and passes before the
    // plan is marked failed.
    auto blocked = agent::TaskSpec::create("lead", "g", {plan_step(0), plan_step(1, {9})});
    ASSERT_TRUE(h.run(blocked));
    EXPECT_EQ(h.stored(blocked.task_id).status, TaskStatus::Failed);
    EXPECT_EQ(h.stored(blocked.task_id).steps[0].status, StepStatus::Passed);

    // A planner's "../x" never reaches a turn; the step fails like any other and is abandoned.
    auto bad = agent::TaskSpec::create("lead", "g", {plan_step(0, {}, "../x")});
    bad.max_replans = 0;
    // Drops the turn that step 0 of the first plan recorded, so the empty check below speaks for
    // the second plan alone.
    h.turns.seen.clear();
    ASSERT_TRUE(h.run(bad));
    EXPECT_TRUE(h.turns.seen.empty());
    EXPECT_EQ(h.stored(bad.task_id).status, TaskStatus::Failed);
}

TEST(PlanExecutor, CriteriaAreJudgedByKeywords) {
    using M = agent::VerificationMethod;
    auto r = gd::check_criteria({{"Write the summary file", M::Auto}, {"OK", M::Auto}, {"looks right", M::LlmJudge}, {"日本", M::Auto},
                                 {"日", M::Auto}},
                                "SUMMARY saved to profile.txt 日本");
    ASSERT_EQ(r.size(), 4u);
    // Case is ignored and parts of words count: "summary" matches SUMMARY and "file" matches
    // inside profile.txt, while "write" is absent. "the" is not counted, hence 2 of 3 and not 2 of
    // 4.
    EXPECT_EQ(r[0], (agent::CriterionResult{"Write the summary file", true, "Output matches 2/3 keywords"}));
    EXPECT_EQ(r[1], (agent::CriterionResult{"OK", false, "Output does not appear to address this criterion"}));
    EXPECT_TRUE(r[2].passed);
    EXPECT_FALSE(r[3].passed);
}

TEST(PlanExecutor, RetriesBackOffThenAbandonAndTheReadyStepsStillRun) {
    PlanHome h;
    h.turns.answer = [](const gd::TurnRequest& r) -> gd::TextResult {
        if (r.prompt.find("do 0") != std::string::npos) return std::unexpected(gateway::model::ModelError{"turn broke", gateway::model::CallOutcome::Unknown});
        return "fine";
    };
    auto plan = agent::TaskSpec::create("lead", "g", {plan_step(0), plan_step(1)});
    plan.max_replans = 0;
    ASSERT_TRUE(h.run(plan));
    // Three attempts have two pauses between them, 10 s and then 20 s; no pause follows the third
    // failure, though retry_count does reach 3.
    EXPECT_EQ(h.waits, (std::vector<std::chrono::seconds>{std::chrono::seconds(10), std::chrono::seconds(20)}));
    auto stored = h.stored(plan.task_id);
    EXPECT_EQ(stored.status, TaskStatus::Failed);
    EXPECT_EQ(stored.steps[0].status, StepStatus::Failed);
    EXPECT_EQ(stored.steps[0].retry_count, 3);
    EXPECT_EQ(stored.steps[1].status, StepStatus::Passed);
    // The third attempt's prompt says so.
    EXPECT_NE(h.turns.seen[2].prompt.find("This is attempt 3"), std::string::npos);
}

TEST(PlanExecutor, TheOwnerReplansAfterThreeFailuresAndAnUnreadableReplyFailsThePlan) {
    for (bool readable : {true, false}) {
        PlanHome h;
        h.turns.answer = [readable](const gd::TurnRequest& r) -> gd::TextResult {
            // The planner's turn is told apart by its delegation sender, and is tested first so
            // that nothing in its prompt can make it count as a turn of step 0.
            if (r.context.delegation_env->at("VELLOMAR_DELEGATION_SENDER") == "__planner__")
                return readable ? std::string("[{\"description\": \"new way\"}]") : std::string("no idea");
            if (r.prompt.find("do 0") != std::string::npos) return std::unexpected(gateway::model::ModelError{"turn broke", gateway::model::CallOutcome::Unknown});
            return "fine";
        };
        auto plan = agent::TaskSpec::create("lead", "g", {plan_step(0)});
        plan.max_replans = 1;
        auto ran = h.run(plan);
        auto stored = h.stored(plan.task_id);
        if (readable) {
            ASSERT_TRUE(ran) << ran.error();
            EXPECT_EQ(stored.status, TaskStatus::Completed);
            EXPECT_EQ(stored.replan_count, 1);
            EXPECT_EQ(stored.steps.at(0).description, "new way");
            // Turns 0 to 2 are the failed attempts, so index 3 is the request to the planner.
            EXPECT_TRUE(h.turns.seen[3].prompt.starts_with("The original plan for 'g' failed at step 0. Error: turn broke"));
        } else {
            ASSERT_FALSE(ran);
            EXPECT_EQ(ran.error(), "Replan failed: No JSON array found in planner response");
            EXPECT_EQ(stored.status, TaskStatus::Failed);
        }
    }
}

TEST(PlanExecutor, APlanCancelledOrDeletedDuringABackOffIsLeftAlone) {
    for (bool remove : {false, true}) {
        PlanHome h;
        h.turns.answer = [](const gd::TurnRequest&) -> gd::TextResult { return std::unexpected(gateway::model::ModelError{"turn broke", gateway::model::CallOutcome::Unknown}); };
        auto plan = agent::TaskSpec::create("lead", "g", {plan_step(0)});
        const auto file = h.dir / "tasks" / (plan.task_id + ".json");
        // Changes the file between two attempts. The copy of the plan in memory still looks
        // runnable, so the executor has to consult the disk after the wait; otherwise it would
        // retry and could write the old state over the cancellation.
        h.during_wait = [&] {
            if (remove) {
                std::filesystem::remove(file);
                return;
            }
            auto stored = h.stored(plan.task_id);
            stored.status = TaskStatus::Cancelled;
            ASSERT_TRUE(stored.save(h.dir));
        };
        ASSERT_TRUE(h.run(plan));
        EXPECT_EQ(h.waits.size(), 1u);
        EXPECT_EQ(h.turns.turns(), 1u);
        if (remove)
            EXPECT_FALSE(std::filesystem::exists(file));
        else
            EXPECT_EQ(h.stored(plan.task_id).status, TaskStatus::Cancelled);
    }
}

TEST(PlanExecutor, APlanAlreadyRunningIsNotStartedTwice) {
    PlanHome h;
    // Keeps the first turn busy long enough for the second start() and the is_running() check to
    // fall within it.
    h.turns.hold = std::chrono::milliseconds(200);
    auto plan = agent::TaskSpec::create("lead", "g", {plan_step(0)});
    ASSERT_TRUE(plan.save(h.dir));
    auto ex = h.executor();
    ex->start(h.home.path(), h.dir, plan);
    ex->start(h.home.path(), h.dir, plan);
    EXPECT_TRUE(ex->is_running(h.dir, plan.task_id));
    // Waits about 2 s at most (200 polls of 10 ms); the check after the loop tells a finished plan
    // from an expired wait.
    for (int i = 0; i < 200 && ex->is_running(h.dir, plan.task_id); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(ex->is_running(h.dir, plan.task_id));
    EXPECT_EQ(h.turns.turns(), 1u);
    EXPECT_EQ(h.stored(plan.task_id).status, TaskStatus::Completed);
}
