// The queueing actions over a real message queue: rendered prompts, the skill file checks
// (a symlink out of SKILLS included) and the refusals that queue nothing.
#include "gateway/dispatch/message_queue.hpp"
#include "gateway/scheduling/autopilot_actions.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace vellomar::gateway::autopilot {
namespace {

using nlohmann::json;

// Each test gets its own temporary home with a real message queue in it, runs actions through an
// executor built over both, and reads the outcome back from the queue or from the returned error.
// Members initialise in declaration order, which the code relies on: the queue opens inside the
// home, and the executor takes both. Every action sees the same event, a created task titled "Fix
// login".
class ActionsTest : public ::testing::Test {
protected:
    test::TempHome home;
    std::shared_ptr<dispatch::MessageQueue> queue = dispatch::MessageQueue::open(home.path()).value();
    ActionExecutor run = queue_actions(home.path(), queue);
    json fields = AutopilotEvent::task_created(json{{"title", "Fix login"}}).to_fields();

    // Malformed JSON throws here before the executor runs; the text "null" is valid JSON and does
    // reach it.
    std::expected<void, std::string> act(const char* action) { return run("r1", "Rule", json::parse(action), fields); }
    std::string error(const char* action) {
        auto r = act(action);
        // The marker makes an unexpected success show up as a text mismatch, since error() may not
        // be read from a result that holds a value.
        return r ? std::string("<ok>") : r.error();
    }
    std::vector<dispatch::QueueMessage> queued() { return queue->pending_messages(100).value(); }
    void write(const std::filesystem::path& p, const std::string& text) {
        std::filesystem::create_directories(p.parent_path());
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the next action reads it.
        std::ofstream(p) << text;
    }
};

TEST_F(ActionsTest, DelegateAndRunSkillQueueRenderedPrompts) {
    ASSERT_TRUE(act(R"({"type":"delegate","target_agent":"qa","prompt":"Review {task.title}"})"));
    write(home.path() / "agents/qa/SKILLS/triage.md", "Sort it.");
    ASSERT_TRUE(act(R"({"type":"run_skill","target_agent":"qa","skill_name":"triage"})"));
    auto rows = queued();
    // Fatal on a mismatch, because the lines below index both rows.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].payload, "Review Fix login");
    EXPECT_EQ(rows[0].sender, "autopilot");
    EXPECT_EQ(rows[0].target, "qa");
    EXPECT_EQ(rows[0].origin_agent, "autopilot");
    // The event is compact JSON with its keys in sorted order, so "event" comes before "task".
    EXPECT_EQ(rows[1].payload, "Execute skill `triage`:\n\nSort it.\n\nEvent context:\n"
                               R"({"event":"task_created","task":{"title":"Fix login"}})");
}

TEST_F(ActionsTest, RefusalsQueueNothing) {
    write(home.path() / "outside.md", "secret");
    std::filesystem::create_directories(home.path() / "agents/qa/SKILLS");
    std::filesystem::create_symlink(home.path() / "outside.md", home.path() / "agents/qa/SKILLS/link.md");
    // Letters only, so the length of 65 is what gets this name refused.
    const std::string long_id(65, 'a');
    const std::pair<std::string, std::string> cases[] = {
        {R"({"type":""})", "rule Rule/r1: action.type required"},
        {R"({"type":5})", "rule Rule/r1: action.type required"},
        {"null", "rule Rule/r1: action.type required"},
        {R"({"type":"email"})", "rule Rule/r1: unknown action.type email"},
        {R"({"type":"delegate","prompt":"p"})", "delegate.target_agent required"},
        {R"({"type":"delegate","target_agent":"qa"})", "delegate.prompt required"},
        {R"({"type":"delegate","target_agent":"../qa","prompt":"p"})", "invalid target_agent: ../qa"},
        {R"({"type":"run_skill","target_agent":"qa","skill_name":"../x"})", "invalid skill_name: ../x"},
        {R"({"type":"run_skill","target_agent":"qa","skill_name":"a.b"})", "invalid skill_name: a.b"},
        {R"({"type":"run_skill","target_agent":")" + long_id + R"(","skill_name":"x"})", "invalid target_agent: " + long_id},
        {R"({"type":"run_skill","target_agent":"qa","skill_name":"link"})",
         "skill path escapes SKILLS dir: \"" + std::filesystem::canonical(home.path() / "outside.md").string() + "\""},
    };
    for (const auto& [action, text] : cases) EXPECT_EQ(error(action.c_str()), text) << action;
    // rfind from position 0 tests for a prefix; the system's own error text follows it and may
    // vary.
    EXPECT_EQ(error(R"({"type":"run_skill","target_agent":"qa","skill_name":"missing"})")
                  .rfind("canonicalize \"" + (home.path() / "agents/qa/SKILLS/missing.md").string() + "\": ", 0),
              0u);
    // Checked once after all the refusals: a single row queued by any of them fails it.
    EXPECT_TRUE(queued().empty());

    // Building the executor without a queue succeeds; the refusal comes when a complete delegate
    // action is run.
    auto no_queue = queue_actions(home.path(), nullptr);
    auto r = no_queue("r1", "Rule", json{{"type", "delegate"}, {"target_agent", "qa"}, {"prompt", "p"}}, fields);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "message queue not available");
}

}  // namespace
}  // namespace vellomar::gateway::autopilot
