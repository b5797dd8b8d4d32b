/*
 * Checks a plan's JSON from three sides: what save writes and load reads back, what the parser
 * tolerates or refuses, and which ids may become a file name. The tests that touch the disk each
 * make their own temporary home, so no plan leaks from one into another. ASSERT guards a result
 * before it is dereferenced. Errors are compared by text, so changing a message means changing
 * these tests too.
 */
#include "agent/task_spec.hpp"

#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace vellomar;
using agent::TaskSpec;

namespace {

// The first step leaves its id, status and result at their defaults, and the second depends on
// step 0, so the default id has to be 0. Between them the steps cover both an absent and a filled
// result, the latter without a confidence value.
agent::TaskSpec sample_plan() {
    agent::Step first;
    first.description = "research";
    first.acceptance_criteria = {{"cites sources", agent::VerificationMethod::Auto}};
    agent::Step second;
    second.id = 1;
    second.description = "write";
    second.agent = "writer";
    second.depends_on = {0};
    second.status = agent::StepStatus::Passed;
    second.result = agent::StepResult{"done", {{"file", "a.md"}}, {{"cites sources", true, "3 links"}}, std::nullopt,
                                      core::now_utc()};
    return TaskSpec::create("lead", "ship it", {first, second});
}

}  // namespace

TEST(TaskSpec, SavedPlanReadsBackEqualInItsDeclaredLayout) {
    test::TempHome home;
    const auto dir = home.path() / "agents/lead";
    auto plan = sample_plan();
    auto saved = plan.save(dir);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, dir / "tasks" / (plan.task_id + ".json"));

    auto back = TaskSpec::load(dir, plan.task_id);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, plan);

    const auto text = home.read("agents/lead/tasks/" + plan.task_id + ".json");
    EXPECT_TRUE(text.starts_with("{\n  \"task_id\": ")) << text;
    EXPECT_FALSE(text.ends_with("\n"));
    // ordered_json keeps the keys as they stand in the file. Plain nlohmann::json would sort them,
    // and the comparison of key order below would say nothing about the layout.
    auto doc = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (auto& [k, _] : doc.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"task_id", "agent_id", "goal", "steps", "current_step", "max_replans", "replan_count",
                                              "state", "artifacts", "status", "created_at", "updated_at"}));
    EXPECT_TRUE(doc["state"].is_null());
    EXPECT_EQ(doc["status"], "planned");
    EXPECT_EQ(doc["max_replans"], 2);
    EXPECT_TRUE(doc["created_at"].get<std::string>().ends_with("Z"));
    EXPECT_TRUE(doc["steps"][0]["result"].is_null());
    EXPECT_EQ(doc["steps"][1]["result"]["self_confidence"], nullptr);
    EXPECT_EQ(TaskSpec::list(dir), std::vector<std::string>{plan.task_id});
}

TEST(TaskSpec, ReadingIsLenientOnOptionalsAndStrictOnTheRest) {
    // Leaves out state, artifacts and the step's agent, retry_count and result, gives the step's
    // status as an object instead of a string, and adds an unknown key. All of this must still
    // read.
    const std::string base = R"({"task_id":"t","agent_id":"a","goal":"g","steps":[{"id":0,"description":"d","status":{"pending":null}}],
        "current_step":0,"max_replans":2,"replan_count":0,"status":"planned",
        "created_at":"2026-03-01T08:15:30.250+01:00","updated_at":"2026-03-01T07:15:30Z","extra":1})";
    auto plan = TaskSpec::from_json_text(base);
    ASSERT_TRUE(plan) << plan.error();
    // The state is held as JSON text, so an absent one reads as the four characters null, not as
    // an empty string.
    EXPECT_EQ(plan->state, "null");
    EXPECT_TRUE(plan->artifacts.empty());
    EXPECT_EQ(plan->steps[0].agent, "");
    EXPECT_EQ(plan->steps[0].retry_count, 0);
    EXPECT_FALSE(plan->steps[0].result);

    // One edit of the base text and a part of the error it must cause. The from text has to occur
    // in the base, or find gives npos and replace throws.
    struct Broken {
        std::string from, to, error;
    };
    for (const auto& [from, to, error] : std::vector<Broken>{
             {"\"current_step\":0,", "", "missing field `current_step`"},
             {"\"status\":\"planned\"", "\"status\":\"done\"", "`done`"},
             {"\"description\":\"d\"", "\"description\":\"d\",\"retry_count\":256", "out of range"},
             {"\"replan_count\":0", "\"replan_count\":-1", "replan_count"},
             {"\"goal\":\"g\"", "\"goal\":\"g\",\"goal\":\"h\"", "duplicate field `goal`"},
             {"\"id\":0,", "\"id\":0,\"id\":1,", "duplicate field `id`"}}) {
        auto broken = base;
        broken.replace(broken.find(from), from.size(), to);
        auto read = TaskSpec::from_json_text(broken);
        ASSERT_FALSE(read) << broken;
        EXPECT_NE(read.error().find(error), std::string::npos) << read.error();
    }
    // The same key in two different objects is no duplicate.
    auto nested = base;
    // The 9 is the length of the replaced text, quotes and colon included.
    nested.replace(nested.find("\"extra\":1"), 9, "\"extra\":{\"goal\":1}");
    EXPECT_TRUE(TaskSpec::from_json_text(nested));
}

TEST(TaskSpec, LoadRefusesIdsThatCouldLeaveTheTasksDirectory) {
    test::TempHome home;
    // This file really exists one level above tasks/, so refusing "../secret" is the work of the
    // id check and not of a missing file.
    home.write("agents/a/secret.json", "{}");
    // An empty id would read the hidden tasks/.json.
    home.write("agents/a/tasks/.json", "{}");
    for (auto id : {"../secret", "a.b", "a b", "é", "x/y", ""}) {
        auto r = TaskSpec::load(home.path() / "agents/a", id);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Invalid task_id: contains disallowed characters") << id;
    }
    // A plan read from an edited file carries whatever id the file says; saving it stays inside tasks/.
    auto plan = TaskSpec::create("a", "g", {});
    plan.task_id = "../../escape";
    auto saved = plan.save(home.path() / "agents/a");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Invalid task_id: contains disallowed characters");
    EXPECT_FALSE(std::filesystem::exists(home.path() / "escape.json"));

    // Neither a .tmp file, another extension nor the .json with an empty stem written above counts
    // as a plan.
    home.write("agents/a/tasks/b.json.tmp", "{}");
    home.write("agents/a/tasks/notes.txt", "");
    EXPECT_TRUE(TaskSpec::list(home.path() / "agents/none").empty());
    EXPECT_TRUE(TaskSpec::list(home.path() / "agents/a").empty());

    // This id is well formed, so the failure comes from reading the file and carries the other
    // prefix.
    auto missing = TaskSpec::load(home.path() / "agents/a", "nope");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Read: ")) << missing.error();
}
