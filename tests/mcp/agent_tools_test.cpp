// The agent tools that read and edit agents/ called in process, as each agent of a small team.
#include "agent_team.hpp"

#include "agent/task_spec.hpp"
#include "core/agent_config/agent_config.hpp"
#include "core/digest.hpp"
#include "core/sqlite.hpp"
#include "mcp/tools/agents.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace vellomar::mcp::test {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each TEST_F, so each test starts from its own
// five-agent team and may add, break or delete files without affecting the others. Paths given to
// read and exists are relative to that team's home.
class AgentToolsTest : public ::testing::Test {
protected:
    AgentTeam team;
    const fs::path& home() const { return team.home.path(); }
    std::string read(const std::string& rel) const { return team.home.read(rel); }
    bool exists(const std::string& rel) const { return fs::exists(home() / rel); }
};

// Bad text is not an error here: it counts as depth 0, the same as no value. One leading plus and
// leading zeros are accepted, so "+3" is 3 and "007" is 7, while "++3", a lone plus and spaces on
// either side give 0. The upper end is 255, and 256 gives 0 instead of being capped.
TEST_F(AgentToolsTest, DelegationDepthAcceptsOnlyPlainDecimalBytes) {
    for (auto [text, want] : std::vector<std::pair<std::string, int>>{
             {"", 0}, {" 3", 0}, {"3 ", 0}, {"-1", 0}, {"256", 0}, {"3a", 0}, {"++3", 0}, {"+", 0},
             {"+3", 3}, {"007", 7}, {"255", 255}, {"4", 4}})
        EXPECT_EQ(tools::parse_delegation_depth(text), want) << '"' << text << '"';
}

// Delegation is allowed when one agent's reports_to names the other. Siblings fail (dev and qa
// both report to lead), and so does skipping a level: main may reach lead but not dev, whose
// parent is lead.
TEST_F(AgentToolsTest, SupervisorRelationAllowsOnlyDirectLinks) {
    // A definition that does not parse must look the same to the caller as one that does not
    // exist, so 'broken' and 'missing' below expect the same wording.
    team.home.write("agents/broken/agent.toml", "not = [toml");
    // The value "none" means no parent, even when an agent with that very name exists. The last
    // case below relies on this: 'orphan' is reported with reports_to='' and the agent called
    // 'none' gets no claim on it.
    team.add("orphan", {.reports_to = "none"});
    team.add("none", {.reports_to = "main"});
    team.add("kid", {.reports_to = "ghost"});
    const std::string violation = "Supervisor pattern violation: 'dev' cannot delegate to 'qa'. Only parent\u2192child or "
                                  "child\u2192parent delegation is allowed. ('qa'.reports_to='lead', 'dev'.reports_to='lead')";
    struct Case {
        std::string sender, target;
        std::optional<std::string> refusal;
    };
    // These cases also fix the order of the checks. Self-delegation is refused before any lookup,
    // since 'nobody' has no file. The target is read next, and a target that reports to the sender
    // is accepted without the sender's file, which is why 'ghost' reaches 'kid'. For 'dev' that
    // link is absent, so the sender's file is needed and 'ghost' is reported as not found.
    for (const auto& c : std::vector<Case>{
             {"lead", "dev", std::nullopt},
             {"dev", "lead", std::nullopt},
             {"main", "lead", std::nullopt},
             {"ghost", "kid", std::nullopt},  // the target reports to the sender, whose file is missing
             {"nobody", "nobody", "Cannot delegate to self ('nobody')"},
             {"dev", "qa", violation},
             {"main", "dev", "Supervisor pattern violation: 'main' cannot delegate to 'dev'. Only parent\u2192child or "
                             "child\u2192parent delegation is allowed. ('dev'.reports_to='lead', 'main'.reports_to='')"},
             {"main", "missing", "Target agent 'missing' not found"},
             {"main", "broken", "Target agent 'broken' not found"},
             {"ghost", "dev", "Sender agent 'ghost' not found"},
             {"none", "orphan", "Supervisor pattern violation: 'none' cannot delegate to 'orphan'. Only parent\u2192child or "
                                "child\u2192parent delegation is allowed. ('orphan'.reports_to='', 'none'.reports_to='main')"}})
        EXPECT_EQ(tools::check_supervisor_relation(home(), c.sender, c.target), c.refusal) << c.sender << " -> " << c.target;
}

// Each call is made as dev, whose only permitted counterpart in the starting team is its parent
// lead. The expected texts are compared whole, so they also show which check answers first when
// several could.
TEST_F(AgentToolsTest, HandOffArgumentErrorsWriteNothing) {
    struct Case {
        std::string tool;
        json args;
        std::string text;
    };
    const std::string required = "Error: agent_id and prompt are required";
    const std::string bad_id = "Error: agent_id must be lowercase alphanumeric with hyphens";
    // The names agent and message work as alternatives to agent_id and prompt: the call using both
    // gets as far as the supervisor check. The alternative does not rescue a wrong type, though,
    // as agent_id 7 beside a valid agent is still refused. The 65-letter id is one past the
    // longest accepted length, and an underscore is refused like a capital.
    for (const auto& c : std::vector<Case>{
             {"send_to_agent", {{"agent_id", 7}, {"agent", "dev"}, {"prompt", "x"}}, required},
             {"send_to_agent", {{"agent_id", "dev"}, {"prompt", ""}}, required},
             {"send_to_agent", {{"agent_id", "Dev"}, {"prompt", "x"}}, bad_id},
             {"send_to_agent", {{"agent_id", "d_v"}, {"message", "x"}}, bad_id},
             {"send_to_agent", {{"agent_id", std::string(65, 'a')}, {"prompt", "x"}}, bad_id},
             {"send_to_agent", {{"agent", "qa"}, {"message", "x"}},
              "Error: Supervisor pattern violation: 'dev' cannot delegate to 'qa'. Only parent\u2192child or child\u2192parent "
              "delegation is allowed. ('qa'.reports_to='lead', 'dev'.reports_to='lead')"},
             {"spawn_agent", {{"agent_id", "lead"}}, "Error: agent_id and task are required"},
             {"spawn_agent", {{"agent_id", "Lead"}, {"task", "x"}}, bad_id},
             {"spawn_agent", {{"agent_id", "ghost"}, {"task", "x"}}, "Error: agent 'ghost' not found"},
             {"spawn_agent", {{"agent_id", "qa"}, {"task", "x"}},
              "Error: Supervisor pattern violation: 'dev' cannot delegate to 'qa'. Only parent\u2192child or child\u2192parent "
              "delegation is allowed. ('qa'.reports_to='lead', 'dev'.reports_to='lead')"}}) {
        auto r = team.call("dev", c.tool, c.args);
        EXPECT_TRUE(r.error) << c.args.dump();
        EXPECT_EQ(r.text, c.text) << c.args.dump();
    }
    // One check after the loop covers all the cases, because the queue file would exist if even
    // one refused call had appended to it.
    EXPECT_FALSE(exists("bus_queue.jsonl"));
}

// Follows one spawn from the tool's reply to the queue line it appends, then moves the file to
// both sides of the size limit to see when the append is refused.
TEST_F(AgentToolsTest, SpawnWritesOneLineOfTenMembersAndHonoursTheSizeLimit) {
    // An empty session_key counts as not given, so the session falls back to the new message id.
    // The line and the reply below both have to show that same id.
    auto r = team.call("lead", "spawn_agent", {{"agent_id", "dev"}, {"task", "build it"}, {"session_key", ""}});
    ASSERT_FALSE(r.error) << r.text;
    const auto text = read("bus_queue.jsonl");
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    auto line = json::parse(text);
    std::vector<std::string> keys;
    for (auto& [k, _] : line.items()) keys.push_back(k);
    // Comparing the whole key list makes the test fail when a member is added or dropped, not only
    // when a checked value changes. Change this list together with the writer.
    EXPECT_EQ(keys, (std::vector<std::string>{"agent_id", "delegation_depth", "message_id", "origin_agent", "payload", "persistent",
                                              "sender_agent", "session_key", "timestamp", "type"}));
    EXPECT_EQ(line["session_key"], line["message_id"]);
    // A call that starts a delegation chain is recorded as depth 1 with the caller as its origin.
    EXPECT_EQ(line["delegation_depth"], 1);
    EXPECT_EQ(line["origin_agent"], "lead");
    EXPECT_EQ(line["persistent"], true);
    const auto id = line["message_id"].get<std::string>();
    EXPECT_EQ(r.text, "Sub-agent 'dev' task spawned successfully.\nTask ID: " + id + "\nSession key: " + id +
                          "\n\nThe task is queued and will be picked up by the dispatcher.\nUse agent_status to check progress, or "
                          "check bus_queue.jsonl for the response.");
    // The queue carries prompts between agents, so it must be readable and writable by its owner
    // alone. The mask keeps the nine ordinary permission bits and leaves special bits out of the
    // comparison.
    EXPECT_EQ(fs::status(home() / "bus_queue.jsonl").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // Exactly 10 MiB still takes a line; one byte more refuses it.
    fs::resize_file(home() / "bus_queue.jsonl", 10485760);
    // The limit is tested against the size before the append, so this accepted line takes the file
    // past 10485760 bytes.
    EXPECT_FALSE(team.call("lead", "spawn_agent", {{"agent_id", "dev"}, {"task", "x"}}).error);
    // Shrinks the file again, cutting off what the accepted call added, to leave it exactly one
    // byte over the limit. Without this the byte count quoted in the refusal would depend on the
    // length of that line.
    fs::resize_file(home() / "bus_queue.jsonl", 10485761);
    auto full = team.call("lead", "spawn_agent", {{"agent_id", "dev"}, {"task", "x"}});
    EXPECT_TRUE(full.error);
    EXPECT_EQ(full.text, "Error: Failed to queue agent task for 'dev'. Reason: bus_queue.jsonl exceeds 10MB size limit (current: "
                         "10485761 bytes). Run `vellomar bus rotate` or wait for dispatcher to drain.\n\nPer RFC-22, do NOT "
                         "fabricate a reply on behalf of 'dev'. Inform the user that 'dev' is unreachable and surface the reason "
                         "verbatim.");
    // The size is still the one set by hand, so the refused call appended nothing, not even part
    // of a line.
    EXPECT_EQ(fs::file_size(home() / "bus_queue.jsonl"), 10485761u);
}

// The answers come from two places, bus_queue.jsonl and the message_queue table. Both are filled
// with rows that must be shown and near misses that must not, so the numbering in the expected
// text checks filtering, order and truncation at once.
TEST_F(AgentToolsTest, CheckResponsesListsBusAnswersNewestFirstThenQueueRows) {
    // One character past the 500 that are shown; the payload of exactly 500 below must come
    // through without the truncated mark.
    const std::string long_text(501, 'x');
    const std::string three_byte(300, 'a');
    std::string bus;
    // Three of these lines qualify. "Dev" fails because ids are matched with case, and the
    // agent_message line fails on its type. An absent timestamp prints as "unknown", but an empty
    // one prints as empty, so the two last lines are not interchangeable.
    for (const auto& line : std::vector<json>{
             {{"type", "agent_response"}, {"agent_id", "dev"}, {"payload", "oldest"}, {"timestamp", "t1"}},
             {{"type", "agent_response"}, {"agent_id", "Dev"}, {"payload", "other case"}, {"timestamp", "t2"}},
             {{"type", "agent_message"}, {"agent_id", "dev"}, {"payload", "a request"}, {"timestamp", "t3"}},
             {{"type", "agent_response"}, {"agent_id", "dev"}, {"payload", long_text}},
             {{"type", "agent_response"}, {"agent_id", "dev"}, {"payload", std::string(500, 'y')}, {"timestamp", ""}}})
        bus += line.dump() + "\n";
    // A line that is not JSON, with a Windows line ending, must be skipped without losing the
    // answers before it.
    bus += "not json\r\n";
    team.home.write("bus_queue.jsonl", bus);
    {
        // The inner block ends the life of this database handle before the tool opens the same
        // file.
        auto db = core::Db::open(home() / "message_queue.db");
        ASSERT_TRUE(db);
        // Rows 1 and 2 qualify. Row 3 is still pending and row 4 is done but has a NULL response;
        // both carry later dates than row 2, so a missing filter would show up at once in the
        // order of the answers.
        ASSERT_TRUE(db->exec("CREATE TABLE message_queue (id TEXT PRIMARY KEY, target TEXT, status TEXT, response TEXT, created_at TEXT);"
                             "INSERT INTO message_queue VALUES ('1','dev','done','early','2026-01-01T00:00:00+00:00'),"
                             "('2','dev','done','later','2026-01-02T00:00:00+00:00'),('3','dev','pending','no','2026-01-03'),"
                             "('4','dev','done',NULL,'2026-01-04');"));
    }
    // Three bus answers and two rows make five, below the limit of 10. Newest first means last in
    // the file for the bus, not latest timestamp: the line with the empty timestamp comes first
    // because it was appended last. Rows follow after all bus answers, ordered by created_at.
    auto all = team.call("main", "check_responses", {{"agent_id", "dev"}, {"limit", 10}});
    EXPECT_EQ(all.text, "Found 5 response(s) from agent 'dev':\n"
                        "\n--- Response 1 () ---\n" + std::string(500, 'y') + "\n"
                        "\n--- Response 2 (unknown) [truncated, full=501 chars] ---\n" + std::string(500, 'x') + "\n"
                        "\n--- Response 3 (t1) ---\noldest\n"
                        "\n--- Response 4 (2026-01-02T00:00:00+00:00) ---\nlater\n"
                        "\n--- Response 5 (2026-01-01T00:00:00+00:00) ---\nearly\n");
    // A limit given as a string, a negative number or a fraction is ignored and not refused; the
    // default then applies, which is large enough for all five answers.
    for (auto limit : {json("3"), json(-1), json(2.5)})
        EXPECT_TRUE(team.call("main", "check_responses", {{"agent_id", "dev"}, {"limit", limit}}).text.starts_with("Found 5 response"));
    EXPECT_TRUE(team.call("main", "check_responses", {{"agent_id", "dev"}, {"limit", 2}}).text.starts_with("Found 2 response"));
    // Zero is a valid limit, unlike the values above. It gives the ordinary empty answer even
    // though matching responses exist.
    EXPECT_EQ(team.call("main", "check_responses", {{"agent_id", "dev"}, {"limit", 0}}).text,
              "No responses found from agent 'dev'. The agent may not have responded yet, or its responses may have expired from the "
              "queue.");
    // Empty braces make a null JSON value here, not an empty object, so this also covers arguments
    // that are not an object at all.
    auto missing = team.call("main", "check_responses", {});
    EXPECT_EQ(missing.text, "Error: 'agent_id' is required");

    // Characters, not bytes, are counted.
    team.home.write("bus_queue.jsonl", json{{"type", "agent_response"}, {"agent_id", "qa"}, {"payload", std::string(300 * 1, 'a')}}.dump() +
                                           "\n" + json{{"type", "agent_response"}, {"agent_id", "qa"}, {"payload", [] {
                                                           std::string s;
                                                           // Each of these characters takes three bytes in
                                                           // UTF-8, so the payload is 900 bytes but only 300
                                                           // characters. A limit counted in bytes would cut it
                                                           // at 500 and print the truncated mark.
                                                           for (int i = 0; i < 300; ++i) s += "\u4e00";
                                                           return s;
                                                       }()}}.dump() + "\n");
    EXPECT_EQ(team.call("main", "check_responses", {{"agent_id", "qa"}}).text.find("truncated"), std::string::npos);
    // With both sources gone the tool must still answer normally. It must also not create the
    // database by looking for it, which a default SQLite open would do.
    fs::remove(home() / "message_queue.db");
    fs::remove(home() / "bus_queue.jsonl");
    EXPECT_TRUE(team.call("main", "check_responses", {{"agent_id", "dev"}}).text.starts_with("No responses found"));
    EXPECT_FALSE(exists("message_queue.db"));
}

// Takes a plan through its whole path: created by one tool, loaded from disk, changed and saved by
// the test, then read back through the other tool.
TEST_F(AgentToolsTest, CreateTaskSavesThePlanAndTaskStatusReadsIt) {
    // The first step mixes usable and unusable values. The number 5 as agent becomes an empty
    // agent, the dependency list keeps 0 and 2 but drops the string "1" and -1, and of the
    // criteria only the object with a description survives. None of these makes the call fail.
    const json steps = json::array({{{"description", "research"}, {"agent", 5}, {"depends_on", {0, "1", -1, 2}},
                                     {"acceptance_criteria", {"plain", {{"description", "has links"}}}}},
                                    {{"description", "write"}, {"agent", "qa"}}});
    // The steps go in as a JSON string here; the refusal test passes them as a real array, and
    // both forms are accepted.
    auto created = team.call("dev", "create_task", {{"goal", "ship"}, {"steps", steps.dump()}});
    ASSERT_FALSE(created.error) << created.text;
    // The id is cut out by position: it starts right after the fixed prefix and is 36 characters
    // long, the length of a hyphenated UUID. The comparison that follows fails if either
    // assumption stops holding.
    const auto id = created.text.substr(std::string_view("Task created: id=").size(), 36);
    EXPECT_EQ(created.text, "Task created: id=" + id + ", steps=2, status=planned. The gateway dispatcher will execute steps automatically.");

    // Loading from agents/dev shows that the plan is stored under the calling agent, which the
    // arguments never name.
    auto plan = agent::TaskSpec::load(home() / "agents/dev", id);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->agent_id, "dev");
    EXPECT_EQ(plan->steps[0].agent, "");
    EXPECT_EQ(plan->steps[0].depends_on, (std::vector<std::uint8_t>{0, 2}));
    ASSERT_EQ(plan->steps[0].acceptance_criteria.size(), 1u);
    EXPECT_EQ(plan->steps[0].acceptance_criteria[0].description, "has links");
    EXPECT_EQ(plan->steps[1].agent, "qa");
    // Parsing the whole file as one document works only while the queue holds a single line, so
    // this also fails if creating a task queues more than one notice.
    auto notice = json::parse(read("bus_queue.jsonl"));
    EXPECT_EQ(notice["type"], "task_created");
    EXPECT_EQ(notice["task_id"], id);
    EXPECT_EQ(notice["agent_id"], "dev");

    EXPECT_EQ(team.call("dev", "task_status", {{"task_id", id}}).text,
              "Task: " + id + "\nGoal: ship\nStatus: Planned\nSteps: 2 total, 0 passed, 0 failed, 2 pending\n"
                              "\n  [0] Pending \u2014 research\n  [1] Pending \u2014 write");
    // Outputs are cut at 200 bytes, never inside a character, and always end in three dots.
    plan->steps[0].status = agent::StepStatus::Passed;
    // The accented letter takes two bytes and begins at byte 199, counted from zero. A cut after
    // 200 bytes would keep half of it, so the output must fall back to the 199 letters before it.
    plan->steps[0].result = agent::StepResult{std::string(199, 'o') + "\u00e9tail", {}, {}, std::nullopt, core::now_utc()};
    plan->steps[1].status = agent::StepStatus::Failed;
    plan->steps[1].result = agent::StepResult{"short", {}, {}, std::nullopt, core::now_utc()};
    plan->status = agent::TaskStatus::Running;
    // The status tool reads the plan from disk, so changes to the loaded object stay invisible to
    // it until they are saved.
    ASSERT_TRUE(plan->save(home() / "agents/dev"));
    EXPECT_EQ(team.call("dev", "task_status", {{"task_id", id}}).text,
              "Task: " + id + "\nGoal: ship\nStatus: Running\nSteps: 2 total, 1 passed, 1 failed, 0 pending\n"
                              "\n  [0] Passed \u2014 research\n      Output: " + std::string(199, 'o') + "..." +
                  "\n  [1] Failed \u2014 write\n      Output: short...");

    // A task id is looked up only under the caller's own directory, so qa gets a read failure for
    // a task that dev can open. The end of the message is left out of the comparison because it
    // depends on the system.
    auto other = team.call("qa", "task_status", {{"task_id", id}});
    EXPECT_TRUE(other.text.starts_with("Error: failed to load task '" + id + "': Read: ")) << other.text;
}

TEST_F(AgentToolsTest, CreateTaskAndTaskStatusRefusals) {
    struct Case {
        std::string tool;
        json args;
        std::string text;
    };
    // Step numbers in the messages count from 0, so a missing description in the second step is
    // reported as step 1. An object passed as steps is refused by type, before its contents
    // matter. Task ids may not contain a dot even without a slash: "a.b" is refused with the same
    // text as "../x", and no file is looked up for either.
    for (const auto& c : std::vector<Case>{
             {"create_task", {{"steps", "[]"}}, "Error: 'goal' is required"},
             {"create_task", {{"goal", "g"}}, "Error: 'steps' is required (JSON array)"},
             {"create_task", {{"goal", "g"}, {"steps", {{"description", "x"}}}}, "Error: 'steps' must be a JSON array or JSON string"},
             {"create_task", {{"goal", "g"}, {"steps", json::array()}}, "Error: 'steps' must contain at least one step"},
             {"create_task", {{"goal", "g"}, {"steps", json::array({{{"description", "a"}}, {{"agent", "x"}}})}},
              "Error: step 1 missing 'description'"},
             {"create_task", {{"goal", "g"}, {"steps", json::array({{{"description", "a"}, {"agent", "../etc"}}})}},
              "Error: step 0 agent '../etc' is not a valid agent id"},
             {"task_status", json::object(), "Error: 'task_id' is required"},
             {"task_status", {{"task_id", "../x"}}, "Error: failed to load task '../x': Invalid task_id: contains disallowed characters"},
             {"task_status", {{"task_id", "a.b"}}, "Error: failed to load task 'a.b': Invalid task_id: contains disallowed characters"}}) {
        auto r = team.call("dev", c.tool, c.args);
        EXPECT_TRUE(r.error) << c.args.dump();
        EXPECT_EQ(r.text, c.text) << c.args.dump();
    }
    // The trailing comma makes the string invalid JSON. Only the start of the message is compared,
    // since the rest is the parser's own wording.
    auto bad_json = team.call("dev", "create_task", {{"goal", "g"}, {"steps", "[{\"description\":\"a\"},]"}});
    EXPECT_TRUE(bad_json.text.starts_with("Error: failed to parse steps JSON: ")) << bad_json.text;
    // Refused plans must not leave even an empty tasks directory, including those whose first step
    // was valid and whose second was not.
    EXPECT_FALSE(exists("agents/dev/tasks"));
}

// Sets the listing beside the detailed status, since the two treat the same broken definition
// differently: the list leaves it out, while the status call reports it.
TEST_F(AgentToolsTest, ListAgentsAndAgentStatusLabels) {
    team.add("zed", {.role = "product-manager", .reports_to = "main", .status = "paused"});
    // None of the next four entries may appear in the list: a trashed agent one level deeper, a
    // plain file, a directory without agent.toml, and a definition that does not parse. Six agents
    // therefore means the starting five plus zed.
    team.home.write("agents/_trash/old_1/agent.toml", agent_toml("old"));
    team.home.write("agents/notes.txt", "x");
    team.home.write("agents/empty/readme", "x");
    team.home.write("agents/bad/agent.toml", "[agent");
    // Entries are ordered by id, not by creation. Roles print in lower case without their hyphen,
    // so team-leader shows as teamleader, and an agent without a parent is marked as root where
    // others show an arrow.
    EXPECT_EQ(team.call("main", "list_agents").text,
              "Found 6 agent(s):\n"
              "\n* dev bot (dev) [developer/active] -> lead"
              "\n* lead bot (lead) [teamleader/active] -> main"
              "\n* main bot (main) [main/active] (root)"
              "\n* ops bot (ops) [specialist/active] -> main"
              "\n* qa bot (qa) [qa/active] -> lead"
              "\n* zed bot (zed) [productmanager/paused] -> main");

    team.home.write("agents/zed/SOUL.md", "soul");
    team.home.write("agents/zed/SKILLS/a.md", "a");
    // Hidden files count as well, which is why the status below reports two skills.
    team.home.write("agents/zed/SKILLS/.hidden", "b");
    std::string bus;
    // Three messages for zed are pending. The lines added after them must not raise the count: one
    // is for another agent, one is a response, one is blank and one is not JSON.
    for (int i = 0; i < 3; ++i) bus += json{{"type", "agent_message"}, {"agent_id", "zed"}}.dump() + "\n";
    bus += json{{"type", "agent_message"}, {"agent_id", "qa"}}.dump() + "\n" + json{{"type", "agent_response"}, {"agent_id", "zed"}}.dump() +
           "\n\nnot json\n";
    team.home.write("bus_queue.jsonl", bus);
    // The role label here is ProductManager, where the listing printed productmanager. Most of the
    // other values come straight from the agent_toml template, so a change to that template has to
    // be carried over to this text.
    EXPECT_EQ(team.call("ops", "agent_status", {{"agent_id", "zed"}}).text,
              "Agent: zed bot (zed)\nRole: ProductManager | Status: Paused\nReports to: main\n"
              "Model: claude-sonnet-4-6 (fallback: claude-haiku-4-5)\nIcon: *\nTrigger: @zed\n\nFiles:\n- SOUL.md: yes\n"
              "- IDENTITY.md: no\n- Skills: 2 file(s)\n- Directory: " + (home() / "agents/zed").string() +
                  "\n\nPermissions:\n- Create agents: false\n- Cross-agent messaging: true\n- Schedule tasks: false\n"
                  "- Modify own skills: true\n- Allowed channels: []\n\nBudget: 2000 cents/month (warn: 80%, hard stop: true)\n"
                  "Heartbeat: disabled (interval: 3600s)\nPending tasks in queue: 3");
    struct Case {
        json args;
        std::string text;
    };
    for (const auto& c : std::vector<Case>{{json::object(), "Error: agent_id is required"},
                                           {{{"agent_id", "Zed"}}, "Error: agent_id must be lowercase alphanumeric with hyphens"},
                                           {{{"agent_id", "empty"}}, "Error: agent 'empty' not found"}})
        EXPECT_EQ(team.call("ops", "agent_status", c.args).text, c.text);
    // A directory without agent.toml is "not found", but a file that exists and does not parse
    // gets its own error.
    EXPECT_TRUE(team.call("ops", "agent_status", {{"agent_id", "bad"}}).text.starts_with("Error parsing agent.toml: "));

    // A missing agents directory is an error and not an empty list. It takes the caller's own
    // definition with it, so the listing evidently does not need that file to get this far.
    fs::remove_all(home() / "agents");
    EXPECT_TRUE(team.call("main", "list_agents").text.starts_with("Error reading agents directory: "));
}

TEST_F(AgentToolsTest, AgentUpdateChangesOnlyTheValuesItSets) {
    // This text differs from the usual template on purpose: comments, literal quotes, spaces
    // inside an array, another key order and an extra [odoo] table. Parsing it and writing it out
    // again would lose some of that, so only an edit in place can pass the comparison below.
    const std::string before = "# Lead of the build team\n[agent]\nname = 'lead'   # literal quoting kept\n"
                               "display_name = \"Lead\"\nrole = \"team-leader\"\nstatus = \"active\"\ntrigger = \"@lead\"\n"
                               "reports_to = \"main\"\nicon = \"*\"\n\n[model]\npreferred = \"claude-sonnet-4-6\" # fast\n"
                               "fallback = \"claude-haiku-4-5\"\naccount_pool = [ \"main\" ]\n\n"
                               "[odoo]\nurl = \"http://127.0.0.1:8069\"\nallowed_models = [\"sale.order\"]\n\n"
                               "[container]\ntimeout_ms = 1800000\nmax_concurrent = 2\nreadonly_project = true\nadditional_mounts = []\n\n"
                               "[heartbeat]\nenabled = false\ninterval_seconds = 3600\nmax_concurrent_runs = 1\ncron = \"\"\n\n"
                               "[budget]\nmonthly_limit_cents = 2000\nwarn_threshold_percent = 80\nhard_stop = true\n\n"
                               "[permissions]\ncan_create_agents = false\ncan_send_cross_agent = true\ncan_modify_own_skills = true\n"
                               "can_modify_own_soul = false\ncan_schedule_tasks = false\nallowed_channels = []\n\n"
                               "[evolution]\nskill_auto_activate = false\nskill_security_scan = true\n";
    team.home.write("agents/lead/agent.toml", before);
    // The role "Lead" is accepted as another name for team-leader, the value already in the file,
    // so it appears in the list of changes while that line stays as it was. The reply repeats the
    // status as typed, "PAUSED", but the file gets "paused".
    auto r = team.call("main", "agent_update",
                       {{"agent_id", "lead"}, {"model", "opus"}, {"display_name", "Lead \"2\""}, {"heartbeat_enabled", true},
                        {"role", "Lead"}, {"status", "PAUSED"}, {"max_concurrent", 3}});
    ASSERT_FALSE(r.error) << r.text;
    EXPECT_EQ(r.text, "Agent 'lead' updated successfully.\n\nChanges:\ndisplay_name = \"Lead \"2\"\"\nrole = \"team-leader\"\n"
                      "status = \"PAUSED\"\nmodel.preferred = \"opus\"\ncontainer.max_concurrent = 3\nheartbeat.enabled = true");
    std::string want = before;
    // Builds the expected text by changing the first match of each fragment and nothing else. A
    // fragment that is not in the text makes replace throw, so a later edit of the sample cannot
    // silently drop an expectation.
    auto swap = [&](std::string_view from, std::string_view to) { want.replace(want.find(from), from.size(), to); };
    swap("display_name = \"Lead\"", "display_name = \"Lead \\\"2\\\"\"");
    swap("status = \"active\"", "status = \"paused\"");
    swap("preferred = \"claude-sonnet-4-6\"", "preferred = \"opus\"");
    swap("max_concurrent = 2", "max_concurrent = 3");
    // The start of the next line is part of the fragment to tie the change to the [heartbeat]
    // table.
    swap("enabled = false\ninterval", "enabled = true\ninterval");
    EXPECT_EQ(read("agents/lead/agent.toml"), want);
    auto parsed = core::AgentConfig::parse(want);
    ASSERT_TRUE(parsed);
    // Reading the file back shows that the escaped quotes stand for the name as it was passed in.
    EXPECT_EQ(parsed->agent.display_name, "Lead \"2\"");
    EXPECT_EQ(parsed->agent.status, core::AgentStatus::Paused);

    // Nothing is written when any field is refused, nor when none is usable.
    struct Case {
        json args;
        std::string text;
    };
    const std::string none = "Error: no valid fields to update. Supported fields: display_name, role, status, trigger, icon, reports_to, "
                             "model, fallback_model, api_mode, budget_cents, max_concurrent, heartbeat_enabled, heartbeat_cron";
    // Values of the wrong type or sign, such as budget "500" or -5, are ignored, so the call ends
    // with no usable field. Wrong names are refused outright. The worker and sleeping pair matters
    // most: its role is valid, yet must not be written when the status fails. Unlike status,
    // api_mode is matched with case. 4294967296 is 2^32, one past the largest 32-bit unsigned
    // value.
    for (const auto& c : std::vector<Case>{
             {{{"agent_id", "lead"}}, none},
             {{{"agent_id", "lead"}, {"budget_cents", "500"}, {"max_concurrent", 2.5}, {"heartbeat_enabled", "true"}}, none},
             {{{"agent_id", "lead"}, {"budget_cents", -5}}, none},
             {{{"agent_id", "Lead"}, {"icon", "x"}}, "Error: valid agent_id is required (lowercase alphanumeric with hyphens, max 64 chars)"},
             {{{"agent_id", "ghost"}, {"icon", "x"}}, "Error: agent 'ghost' not found"},
             {{{"agent_id", "lead"}, {"role", "worker"}, {"status", "sleeping"}},
              "Error: invalid status 'sleeping'. Valid: active, paused, terminated"},
             {{{"agent_id", "lead"}, {"role", "boss"}},
              "Error: invalid role 'boss'. Valid: main, specialist, worker, developer, qa, planner, team-leader, product-manager"},
             {{{"agent_id", "lead"}, {"api_mode", "CLI"}}, "Error: invalid api_mode 'CLI'. Valid: cli, direct, auto"},
             {{{"agent_id", "lead"}, {"reports_to", "lead"}}, "Error: Agent 'lead' cannot report to itself"},
             {{{"agent_id", "lead"}, {"reports_to", "../main"}},
              "Error: reports_to '../main' does not exist. Create the agent first or use an empty string for root."},
             {{{"agent_id", "lead"}, {"max_concurrent", 4294967296LL}}, "Error: max_concurrent 4294967296 is too large (at most 4294967295)"}}) {
        auto refused = team.call("main", "agent_update", c.args);
        EXPECT_TRUE(refused.error);
        EXPECT_EQ(refused.text, c.text) << c.args.dump();
    }
    // The comparison is with the result of the one successful update, so it fails if even one
    // refused call touched the file.
    EXPECT_EQ(read("agents/lead/agent.toml"), want);
}

TEST_F(AgentToolsTest, ReportsToRefusesCyclesAndAcceptsLongOrBrokenChains) {
    // chain c0 -> c1 -> ... -> c24 (root)
    for (int i = 0; i < 25; ++i) team.add("c" + std::to_string(i), {.reports_to = i == 24 ? "" : "c" + std::to_string(i + 1)});
    // The parent of x does not exist and the parent of y is not a valid id. Both chains break
    // above the agent being named, which must not block reporting to x or y.
    team.add("x", {.reports_to = "gone"});
    team.add("y", {.reports_to = "Bad/Name"});
    struct Case {
        std::string agent, reports_to;
        std::optional<std::string> refusal;
    };
    // The function only judges a proposed link and the test writes none of them, so each case sees
    // the same files. Setting main under qa is refused because the walk goes qa, lead, main. For
    // c3 under c0 it meets c3 after three steps, but c24 is 24 steps from c0 and lies beyond the
    // limit. A missing parent is refused when named directly, as with 'ghost'.
    for (const auto& c : std::vector<Case>{
             {"main", "", std::nullopt},
             {"main", "none", std::nullopt},
             {"lead", "dev",
              "Circular reports_to detected: setting 'lead'.reports_to='dev' would create a cycle involving 'lead'"},
             {"main", "qa", "Circular reports_to detected: setting 'main'.reports_to='qa' would create a cycle involving 'main'"},
             {"c24", "c0", std::nullopt},  // the walk stops after 20 steps
             {"c3", "c0", "Circular reports_to detected: setting 'c3'.reports_to='c0' would create a cycle involving 'c3'"},
             {"ops", "x", std::nullopt},
             {"ops", "y", std::nullopt},
             {"ops", "ghost", "reports_to 'ghost' does not exist. Create the agent first or use an empty string for root."}})
        EXPECT_EQ(tools::validate_reports_to(home(), c.agent, c.reports_to), c.refusal) << c.agent << " -> " << c.reports_to;
}

// The rows run in order against one home, so an allowed call changes what later rows see. Put a
// new row before the removals at the end if it needs qa or ops.
TEST_F(AgentToolsTest, PermissionTable) {
    team.add("maker", {.reports_to = "main", .permissions = {{"can_create_agents", true}, {"can_modify_own_soul", true}}});
    team.add("quiet", {.reports_to = "lead", .permissions = {{"can_send_cross_agent", false}}});
    // An empty rule means that only success or failure is checked. The last row needs this because
    // removing a main agent is refused with its own message and not as a permission error.
    struct Case {
        std::string caller, tool;
        json args;
        bool allowed;
        std::string rule = {};  // the end of the refusal
    };
    // The caller's own definition decides. Main may act on everyone, lead on itself and its direct
    // reports, and others on themselves. Lead may set the budget of dev but not its own, while
    // main may set its own. The soul flag binds even main, which has it off by default. Callers
    // without a readable definition, "../main" included, get no rights. For quiet the target is
    // its own parent, so the flag alone causes the refusal.
    const std::vector<Case> cases = {
        {"main", "agent_update", {{"agent_id", "dev"}, {"icon", "!"}}, true},
        {"lead", "agent_update", {{"agent_id", "dev"}, {"budget_cents", 10}}, true},
        {"lead", "agent_update", {{"agent_id", "lead"}, {"icon", "!"}}, true},
        {"lead", "agent_update", {{"agent_id", "ops"}, {"icon", "!"}}, false,
         "agent 'lead' may not update 'ops': only a main agent acts on agents other than itself and its direct reports"},
        {"dev", "agent_update", {{"agent_id", "lead"}, {"icon", "!"}}, false, "only a main agent acts on agents other than itself"},
        {"lead", "agent_update", {{"agent_id", "lead"}, {"role", "worker"}}, false, "an agent does not change its own role"},
        {"lead", "agent_update", {{"agent_id", "lead"}, {"reports_to", ""}}, false, "an agent does not change its own reports_to"},
        {"lead", "agent_update", {{"agent_id", "lead"}, {"budget_cents", 1}}, false, "an agent does not change its own budget_cents"},
        {"lead", "agent_update", {{"agent_id", "dev"}, {"role", "main"}}, false, "only a main agent gives the role main"},
        {"main", "agent_update", {{"agent_id", "main"}, {"budget_cents", 1}}, true},
        {"ghost", "agent_update", {{"agent_id", "dev"}, {"icon", "!"}}, false, "the calling agent's agent.toml cannot be read"},
        {"../main", "agent_update", {{"agent_id", "dev"}, {"icon", "!"}}, false, "the calling agent's agent.toml cannot be read"},
        {"lead", "create_agent", {{"name", "n1"}, {"display_name", "N"}}, false, "[permissions] can_create_agents is false"},
        {"maker", "create_agent", {{"name", "n2"}, {"display_name", "N"}, {"reports_to", "maker"}}, true},
        {"maker", "create_agent", {{"name", "n3"}, {"display_name", "N"}, {"role", "main"}}, false, "only a main agent gives the role main"},
        {"main", "create_agent", {{"name", "n4"}, {"display_name", "N"}, {"role", "main"}}, true},
        {"lead", "agent_update_soul", {{"agent_id", "dev"}, {"content", "be kind"}}, true},
        {"lead", "agent_update_soul", {{"agent_id", "lead"}, {"content", "me"}}, false, "[permissions] can_modify_own_soul is false"},
        {"main", "agent_update_soul", {{"agent_id", "main"}, {"content", "me"}}, false, "[permissions] can_modify_own_soul is false"},
        {"maker", "agent_update_soul", {{"agent_id", "maker"}, {"content", "me"}}, true},
        {"ops", "agent_update_soul", {{"agent_id", "dev"}, {"content", "x"}}, false, "only a main agent acts on agents other than itself"},
        {"quiet", "send_to_agent", {{"agent_id", "lead"}, {"prompt", "x"}}, false, "[permissions] can_send_cross_agent is false"},
        {"quiet", "spawn_agent", {{"agent_id", "lead"}, {"task", "x"}}, false, "[permissions] can_send_cross_agent is false"},
        {"ops", "agent_remove", {{"agent_id", "dev"}}, false, "only a main agent acts on agents other than itself"},
        {"lead", "agent_remove", {{"agent_id", "qa"}}, true},
        {"ops", "agent_remove", {{"agent_id", "ops"}}, true},
        {"main", "agent_remove", {{"agent_id", "main"}}, false},
    };
    // The label includes the reply text, so a failing row shows which answer it got without a
    // rerun.
    for (const auto& c : cases) {
        auto r = team.call(c.caller, c.tool, c.args);
        const auto label = c.caller + " " + c.tool + " " + c.args.dump() + ": " + r.text;
        EXPECT_EQ(!r.error, c.allowed) << label;
        if (!c.rule.empty()) {
            EXPECT_TRUE(r.text.starts_with("Error: permission denied: agent '" + c.caller + "' may not ")) << label;
            EXPECT_NE(r.text.find(c.rule), std::string::npos) << label;
        }
    }
    // The allowed removals must have created the trash, and the two refused creations must have
    // left no directory behind.
    EXPECT_TRUE(exists("agents/_trash"));
    EXPECT_FALSE(exists("agents/n1"));
    EXPECT_FALSE(exists("agents/n3"));
}

// Creates one agent with awkward values, checks the reply and the files, then checks that refused
// and competing calls leave nothing half made.
TEST_F(AgentToolsTest, CreateAgentWritesTheTemplateInOneStep) {
    // The display name holds quotes, a backslash and a line break, each of which would break the
    // TOML if written unescaped. The empty reports_to becomes main here, the empty soul means no
    // SOUL.md, and "PM" stands for product-manager.
    auto r = team.call("main", "create_agent", {{"name", "scout"}, {"display_name", "Scout \"the\" \\ one\nx"}, {"reports_to", ""},
                                                {"soul", ""}, {"role", "PM"}});
    ASSERT_FALSE(r.error) << r.text;
    const auto dir = home() / "agents/scout";
    EXPECT_EQ(r.text, "Agent 'Scout \"the\" \\ one\nx' (scout) created successfully.\nRole: product-manager\nReports to: main\n"
                      "Model: claude-sonnet-4-6\nDirectory: " + dir.string() +
                          "\n\nThe agent is now available for delegation via send_to_agent or spawn_agent.");
    // The reply shows the name raw, so only parsing the file proves that the escaping can be
    // undone. No trigger or icon was passed: the trigger becomes an at sign plus the display name,
    // and the icon a default.
    auto config = core::AgentConfig::parse(read("agents/scout/agent.toml"));
    ASSERT_TRUE(config) << config.error().to_string();
    EXPECT_EQ(config->agent.display_name, "Scout \"the\" \\ one\nx");
    EXPECT_EQ(config->agent.trigger, "@Scout \"the\" \\ one\nx");
    EXPECT_EQ(config->agent.icon, "\U0001F916");
    EXPECT_EQ(config->agent.role, core::AgentRole::ProductManager);
    EXPECT_EQ(config->agent.reports_to, "main");
    EXPECT_TRUE(read("agents/scout/agent.toml").starts_with("[agent]\ndisplay_name = "));
    EXPECT_NE(read("agents/scout/agent.toml").find("\nrole = \"product-manager\"\n"), std::string::npos);
    // An empty soul leaves the file out altogether, while the memory file is part of the template.
    EXPECT_FALSE(exists("agents/scout/SOUL.md"));
    EXPECT_EQ(read("agents/scout/MEMORY.md"), "");
    EXPECT_TRUE(fs::is_directory(dir / "SKILLS"));
    EXPECT_NE(read("agents/scout/.claude/settings.json").find("agent-file-guard"), std::string::npos);

    struct Case {
        json args;
        std::string text;
    };
    // An empty role is refused, although leaving the role out is fine, as the creation of 'twin'
    // below shows. Reporting to itself is caught as such even though agent 'n' does not exist yet,
    // so that check comes before the lookup of the parent.
    for (const auto& c : std::vector<Case>{
             {{{"name", 5}, {"display_name", "x"}}, "Error: name and display_name are required"},
             {{{"name", "Big"}, {"display_name", "x"}}, "Error: name must be lowercase alphanumeric with hyphens, max 64 chars"},
             {{{"name", "scout"}, {"display_name", "x"}}, "Error: agent 'scout' already exists at " + dir.string()},
             {{{"name", "n"}, {"display_name", "x"}, {"role", ""}},
              "Error: invalid role ''. Valid: main, specialist, worker, developer, qa, planner, team-leader, product-manager"},
             {{{"name", "n"}, {"display_name", "x"}, {"reports_to", "n"}}, "Error: Agent 'n' cannot report to itself"},
             {{{"name", "n"}, {"display_name", "x"}, {"reports_to", "ghost"}},
              "Error: reports_to 'ghost' does not exist. Create the agent first or use an empty string for root."}}) {
        auto refused = team.call("main", "create_agent", c.args);
        EXPECT_TRUE(refused.error);
        EXPECT_EQ(refused.text, c.text);
    }
    // The refused calls that got past the name check all used 'n', so one look at that directory
    // covers them.
    EXPECT_FALSE(exists("agents/n"));

    // Two creators of one name: exactly one wins, and no temporary is left.
    std::atomic<int> won = 0;
    std::vector<std::thread> racers;
    // Each thread gets its own dispatcher inside call, so the racers compete only through the
    // files in the home. The negated error adds 1 for a success and 0 for a refusal.
    for (int i = 0; i < 4; ++i)
        racers.emplace_back([&] { won += !team.call("main", "create_agent", {{"name", "twin"}, {"display_name", "T"}}).error; });
    // All threads must finish before the count is read and the directory listed; a racer still at
    // work could own a temporary entry at that moment.
    for (auto& t : racers) t.join();
    EXPECT_EQ(won, 1);
    // A name starting with a dot would be a leftover from a creation that lost or stopped halfway.
    for (auto& e : fs::directory_iterator(home() / "agents")) EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
}

// Checks three traces of each update: the reply to the caller, the file on disk and the audit
// record. Refusals must be recorded too, so the records are compared as one list at the end.
TEST_F(AgentToolsTest, SoulUpdateIsAuditedAndFingerprinted) {
    std::vector<std::pair<std::string, std::string>> records;
    // This helper builds its own dispatcher because the audit callback has to be installed before
    // the call is dispatched, which AgentTeam::call offers no way to do. The record's fields are
    // turned into strings of their own, so they stay usable after the callback returns.
    auto update = [&](const std::string& caller, json args) {
        McpDispatcher d(home(), caller);
        d.set_audit([&](const fs::path&, const ToolCallRecord& r) {
            // The dispatch's own record of the call summarises the arguments; this tool's says what happened.
            if (!r.params_summary.starts_with("agent_id=")) records.emplace_back(std::string(r.agent_id), std::string(r.params_summary));
        });
        auto who = default_principal();
        json id = 1, params = {{"name", "agent_update_soul"}, {"arguments", std::move(args)}};
        return d.dispatch_tool_call(who, *resolve(who), &id, &params)["result"]["content"][0]["text"].get<std::string>();
    };
    // An agent without a SOUL.md counts as having an empty one, so the first update reports the
    // hash of no bytes as the old value. The new text is a single letter of two bytes in UTF-8,
    // hence the size of 2.
    const auto empty_hash = core::sha256_hex("");
    const auto new_hash = core::sha256_hex("\u00e9");
    EXPECT_EQ(update("main", {{"agent_id", "dev"}, {"content", "\u00e9"}}),
              "SOUL.md updated for agent 'dev'.\nOld SHA-256: " + empty_hash + "\nNew SHA-256: " + new_hash + "\nSize: 2 bytes");
    EXPECT_EQ(read("agents/dev/SOUL.md"), "\u00e9");
    EXPECT_TRUE(exists("soul_hashes/dev.hash"));
    // The quote in the id tests the audit text: the caller gets a short error, while the record at
    // the end repeats the bad id with its quote escaped and leaves the agent field empty.
    EXPECT_EQ(update("main", {{"agent_id", "Dev\""}, {"content", "x"}}), "Error: valid agent_id is required");
    EXPECT_EQ(update("main", {{"agent_id", "dev"}, {"content", 3}}), "Error: content is required (the new SOUL.md text)");
    // A directory with a SOUL.md but no agent.toml is not an agent, so its file may not be
    // replaced.
    team.home.write("agents/hollow/SOUL.md", "x");
    EXPECT_EQ(update("main", {{"agent_id", "hollow"}, {"content", "x"}}), "Error: agent 'hollow' not found");
    EXPECT_TRUE(update("dev", {{"agent_id", "dev"}, {"content", "x"}}).starts_with("Error: permission denied: "));
    // None of the refused updates may have changed the text written by the first one.
    EXPECT_EQ(read("agents/dev/SOUL.md"), "\u00e9");
    // One record per call, in call order. The agent field names the agent whose soul was
    // addressed, not the caller: the first call came from main and is filed under dev. Hashes are
    // shortened to 16 characters here, while the reply gives them in full. Content of the wrong
    // type is recorded as empty content.
    EXPECT_EQ(records, (std::vector<std::pair<std::string, std::string>>{
                           {"dev", "ok: old_hash=" + empty_hash.substr(0, 16) + ", new_hash=" + new_hash.substr(0, 16) + ", size=2"},
                           {"", "REJECTED: invalid agent_id=\"Dev\\\"\""},
                           {"dev", "REJECTED: empty content"},
                           {"hollow", "REJECTED: agent 'hollow' not found"},
                           {"dev", "REJECTED: permission denied"}}));
}

// Covers what may not be removed, then what a removal leaves behind and how the trash copes with
// the same name again and again.
TEST_F(AgentToolsTest, RemoveMovesToTrashAndNeverReplacesAnEntry) {
    auto main_refused = team.call("main", "agent_remove", {{"agent_id", "main"}});
    EXPECT_EQ(main_refused.text, "Error: cannot remove main agent 'main'. Change its role first if you really mean to.");
    // The underscore makes "_trash" an invalid id, so the trash directory itself cannot be removed
    // through the tool.
    EXPECT_EQ(team.call("main", "agent_remove", {{"agent_id", "_trash"}}).text, "Error: valid agent_id is required");
    team.home.write("agents/hollow/x", "");
    EXPECT_EQ(team.call("main", "agent_remove", {{"agent_id", "hollow"}}).text, "Error: agent 'hollow' not found");
    // A definition that does not parse protects nothing, even one that says main.
    team.home.write("agents/odd/agent.toml", "[agent]\nrole = \"main\"\n");

    std::vector<std::string> paths;
    // The same id is created and removed three times in quick succession, so the time in the trash
    // name may well be the same for all three. Each earlier entry still has to survive.
    for (int round = 0; round < 3; ++round) {
        team.add("temp", {.reports_to = "main"});
        auto r = team.call("main", "agent_remove", {{"agent_id", "temp"}});
        ASSERT_FALSE(r.error) << r.text;
        // The path starts 15 characters after the label begins, the length of "Recovery path: ",
        // and runs up to the first blank line. Subtracting the start and those 15 characters turns
        // the end position into a length.
        const auto path = r.text.substr(r.text.find("Recovery path: ") + 15, r.text.find("\n\n") - r.text.find("Recovery path: ") - 15);
        EXPECT_EQ(r.text, "Agent 'temp' removed (moved to trash).\nRecovery path: " + path + "\n\nTo permanently delete: rm -rf " + path);
        // The definition has to be inside the trash entry, so that the recovery path leads to a
        // usable agent directory.
        EXPECT_TRUE(fs::exists(fs::path(path) / "agent.toml"));
        paths.push_back(path);
    }
    // Only the first entry is sure to have the plain form, the id, an underscore and a
    // 14-character stamp. Later ones need some difference when the stamp repeats, so their form is
    // left open.
    const auto name = fs::path(paths[0]).filename().string();
    EXPECT_EQ(name.size(), std::string("temp_").size() + 14) << name;
    // Three distinct paths show that no removal reused the name of an earlier one.
    EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), 3u);
    EXPECT_FALSE(team.call("main", "agent_remove", {{"agent_id", "odd"}}).error);
    EXPECT_FALSE(exists("agents/odd"));
}

}  // namespace
}  // namespace vellomar::mcp::test
