// The cron task and reminder tools called in process, as the agents of a small team.
#include "agent_team.hpp"

#include "stores/cron_store.hpp"
#include "stores/reminders.hpp"
#include "mcp/tools/scheduling.hpp"
#include "support/scoped_env.hpp"
#include "support/regex_match.hpp"

#include <gmock/gmock.h>


namespace vellomar::mcp::test {
namespace {

using stores::CronStore;
using stores::CronTaskRow;
using ::testing::HasSubstr;
namespace rem = stores;

// The tests act as several agents of one team, whose home directory holds both stores. GoogleTest
// builds a new fixture for each test, so a test adds its own extra agents and counts rows without
// regard to the others.
class SchedulingToolsTest : public ::testing::Test {
protected:
    SchedulingToolsTest() { team.add("planner", {.reports_to = "main", .permissions = {{"can_schedule_tasks", true}}}); }

    // Opens the store anew from the home directory on each call, so assertions see what the tool
    // wrote to disk. Several tests index the result and rely on rows coming back in the order they
    // were scheduled.
    std::vector<CronTaskRow> rows() const { return CronStore::open(team.home.path()).value()->list_all().value(); }
    // Takes the full 36-character id out of the reply text. A refusal is recorded as a failure but
    // does not stop the test, since ASSERT macros cannot be used in a function that returns a
    // value; an id that is not found comes back as an empty string.
    std::string schedule(const std::string& caller, json args) const {
        auto a = team.call(caller, "schedule_task", std::move(args));
        EXPECT_FALSE(a.error) << a.text;
        return vellomar::test::capture(a.text, "id: ([0-9a-f-]{36})").value_or("");
    }

    AgentTeam team;
    // Gives zone detection a known answer whatever machine runs the tests. A task scheduled
    // without a usable cron_timezone is expected to store this zone.
    vellomar::test::ScopedEnv tz{"TZ", "Asia/Taipei"};
};

TEST_F(SchedulingToolsTest, ScheduleTaskChecksItsArgumentsInOrder) {
    struct Case {
        json args;
        std::string error;
    };
    // A task of the wrong type is refused even though a prompt is present, so prompt fills in for
    // an absent task, not for a bad one. An empty notify_channel counts as unset, which leaves
    // notify_chat_id without its partner. Zone names are matched with their case.
    const std::vector<Case> refused = {
        {{{"cron", "0 9 * * *"}, {"task", 5}, {"prompt", "p"}}, "Error: cron and task are required"},
        {{{"task", "t"}}, "Error: cron and task are required"},
        {{{"cron", "9 * * *"}, {"task", "t"}}, "Error: invalid cron expression: 9 * * *"},
        {{{"cron", "0 9 * * *"}, {"task", "t"}, {"notify_channel", ""}, {"notify_chat_id", "123"}},
         "Error: notify_channel and notify_chat_id must be set together"},
        {{{"cron", "0 9 * * *"}, {"task", "t"}, {"cron_timezone", "asia/taipei"}},
         "Error: unknown cron_timezone 'asia/taipei'. Use an IANA name like 'Asia/Taipei' or 'America/New_York'."},
    };
    for (const auto& c : refused) {
        auto a = team.call("main", "schedule_task", c.args);
        EXPECT_TRUE(a.error) << c.args.dump();
        EXPECT_EQ(a.text, c.error) << c.args.dump();
    }
    // No refusal may leave a row behind; the indexes used below also depend on starting from an
    // empty store.
    EXPECT_TRUE(rows().empty());

    // The cron text is accepted with its outer spaces and kept as given, hence the two spaces
    // after "cron:" in the expected reply, while the zone is trimmed from " UTC " to "UTC". With
    // no task, name or agent_id, the prompt becomes the task, the reply says 'unnamed' and the row
    // belongs to "default".
    auto a = team.call("main", "schedule_task", {{"cron", " 0 9 * * * "}, {"prompt", "report"}, {"cron_timezone", " UTC "}});
    ASSERT_FALSE(a.error) << a.text;
    EXPECT_THAT(a.text, ::testing::MatchesRegex("Task 'unnamed' scheduled \\(id: [0-9a-f-]{36}, cron:  0 9 \\* \\* \\* \\)"));
    // An empty name or agent_id is stored as empty and does not get the default that an omitted
    // one gets. The six-field cron form is valid, and a thread id is accepted without the channel
    // and chat pair.
    schedule("main", {{"cron", "*/5 * * * * *"}, {"task", "t"}, {"name", ""}, {"agent_id", ""}, {"notify_thread_id", "77"}});
    // A cron_timezone that is not a string is treated as if it were left out, so the detected zone
    // is stored and the call succeeds.
    schedule("main", {{"cron", "0 9 * * *"}, {"task", "t"}, {"cron_timezone", 8}, {"notify_channel", "discord"},
                      {"notify_chat_id", "1"}});
    auto stored = rows();
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0].cron, " 0 9 * * * ");
    EXPECT_EQ(stored[0].task, "report");
    EXPECT_EQ(stored[0].agent_id, "default");
    EXPECT_EQ(stored[0].cron_timezone, "UTC");
    EXPECT_EQ(stored[1].name, "");
    EXPECT_EQ(stored[1].agent_id, "");
    EXPECT_EQ(stored[1].notify_thread_id, "77");
    EXPECT_FALSE(stored[1].notify_channel);
    EXPECT_EQ(stored[1].cron_timezone, "Asia/Taipei");  // detected from TZ
    EXPECT_EQ(stored[2].notify_channel, "discord");
    EXPECT_EQ(stored[2].cron_timezone, "Asia/Taipei");
}

TEST_F(SchedulingToolsTest, WithoutADetectableZoneTheTaskRunsInUtc) {
    // Hides the fixture's TZ for this test with a value that names no zone.
    vellomar::test::ScopedEnv bogus("TZ", "Not/AZone");
    // Detection may still find a zone by other means on some hosts, and then the case cannot be
    // produced, so the test is skipped instead of failing.
    if (tools::detect_local_timezone()) GTEST_SKIP() << "the host names its own zone";
    schedule("main", {{"cron", "0 9 * * *"}, {"task", "t"}});
    // The row holds no zone at all, not the text "UTC".
    EXPECT_FALSE(rows().at(0).cron_timezone);
}

// Work scheduled for an agent runs as that agent: a main agent schedules for anyone, another agent
// for itself, and for its direct reports when it holds can_schedule_tasks; never for a main agent.
TEST_F(SchedulingToolsTest, SchedulingForAnotherAgentIsActingOnIt) {
    team.add("scout", {.reports_to = "planner"});
    // A main agent placed under planner: planner is its supervisor and holds the right, so a
    // refusal can come only from the rule that protects main agents.
    team.add("chief", {.role = "main", .reports_to = "planner"});
    team.add("keeper", {.reports_to = "ops"});
    const std::string not_supervisor = "only a main agent acts on agents other than itself and its direct reports";
    struct Case {
        std::string caller, target, rule;  // rule: empty when allowed
    };
    // The expected rule is the tail of the refusal text, so each row also fixes which rule answers
    // when several could. An agent name that is not in the team gets the same answer as one that
    // is not a direct report.
    const Case cases[] = {
        {"main", "qa", ""},
        {"main", "chief", ""},
        {"ops", "ops", ""},                                         // itself: no right needed
        {"planner", "scout", ""},                                   // its report, with the right
        {"ops", "keeper", "[permissions] can_schedule_tasks is false"},  // its report, without it
        {"planner", "lead", not_supervisor},                        // the right, but not the supervisor
        {"planner", "main", "an agent that is not a main agent never acts on a main agent"},
        {"planner", "chief", "an agent that is not a main agent never acts on a main agent"},
        {"planner", "nobody", not_supervisor},
        {"ops", "default", not_supervisor},                         // what an omitted agent_id names
    };
    // The second element is the wording that tool uses in its refusal.
    const std::pair<const char*, const char*> tools[] = {{"schedule_task", "schedule work for"},
                                                         {"create_reminder", "set a reminder for"}};
    std::size_t allowed = 0;
    for (const auto& c : cases)
        for (const auto& [tool, action] : tools) {
            // The string_view makes this a comparison of characters; two plain C strings would be
            // compared by address.
            json args = tool == std::string_view("schedule_task")
                            ? json{{"cron", "0 9 * * *"}, {"task", "t"}, {"agent_id", c.target}}
                            : json{{"time", "5m"}, {"channel", "telegram"}, {"chat_id", "1"}, {"message", "m"}, {"agent_id", c.target}};
            auto a = team.call(c.caller, tool, args);
            const auto label = fmt::format("{} {} -> {}", tool, c.caller, c.target);
            if (c.rule.empty()) {
                EXPECT_FALSE(a.error) << label << ": " << a.text;
                ++allowed;
            } else {
                EXPECT_EQ(a.text, fmt::format("Error: permission denied: agent '{}' may not {} '{}': {}", c.caller, action,
                                              c.target, c.rule))
                    << label;
            }
        }
    // Four of the ten cases are allowed and each runs through both tools, so 4 tasks and 4
    // reminders give 8. A refused call that still wrote something would push the sum above the
    // count.
    EXPECT_EQ(rows().size() + rem::load_reminders_sync(team.home.path()).size(), allowed);
}

TEST_F(SchedulingToolsTest, OnlyPermittedCallersChangeAnotherAgentsWork) {
    team.add("scout", {.reports_to = "planner"});
    // ops and lead each get a task named "daily", so a lookup by name has to take the caller into
    // account to pick the right one.
    const auto own = schedule("ops", {{"cron", "0 9 * * *"}, {"task", "t"}, {"agent_id", "ops"}, {"name", "daily"}});
    const auto leads = schedule("main", {{"cron", "0 9 * * *"}, {"task", "t"}, {"agent_id", "lead"}, {"name", "daily"}});
    const auto scouts = schedule("planner", {{"cron", "0 9 * * *"}, {"task", "t"}, {"agent_id", "scout"}, {"name", "scouting"}});
    schedule("main", {{"cron", "0 9 * * *"}, {"task", "t"}, {"agent_id", "qa"}, {"name", "other"}});

    for (auto tool : {"update_cron_task", "pause_cron_task", "delete_cron_task"}) {
        for (const auto& caller : {"ops", "planner"}) {
            // The same arguments go to all three tools; task is the change that update would make.
            // planner holds can_schedule_tasks, but lead is not its report, so the right alone
            // does not help.
            auto a = team.call(caller, tool, {{"id", leads}, {"task", "x"}});
            EXPECT_TRUE(a.error) << tool;
            EXPECT_THAT(a.text, HasSubstr(fmt::format("Error: permission denied: agent '{}'", caller))) << tool;
            EXPECT_TRUE(team.call(caller, tool, {{"name", "other"}}).error) << tool;
        }
    }
    // The reply quotes whatever the caller used to pick the task, here the id and below the name.
    EXPECT_EQ(team.call("planner", "pause_cron_task", {{"id", scouts}}).text, fmt::format("Cron task '{}' paused.", scouts));
    // By name, ops reaches its own task of that name only.
    EXPECT_EQ(team.call("ops", "pause_cron_task", {{"name", "daily"}}).text, "Cron task 'daily' paused.");
    EXPECT_EQ(team.call("ops", "delete_cron_task", {{"name", "daily"}}).text, "Cron task 'daily' deleted.");
    // Four tasks less the one ops deleted. The first is lead's "daily", still enabled, so neither
    // the pause nor the delete by name touched it.
    auto left = rows();
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left[0].id, leads);
    EXPECT_TRUE(left[0].enabled);
    EXPECT_NE(left[0].id, own);
    EXPECT_FALSE(team.call("main", "delete_cron_task", {{"id", leads}}).error);
}

TEST_F(SchedulingToolsTest, ListUpdatePauseAndDelete) {
    EXPECT_EQ(team.call("main", "list_cron_tasks").text, "No cron tasks found for any agent.");
    // Listings cut a task at 120 characters: these 200 are shown as 120 and an ellipsis, while the
    // 120 of the second task sit exactly on the limit and are shown whole.
    const std::string long_task(200, 'x');
    const auto a = schedule("main", {{"cron", "0 9 * * *"}, {"task", long_task}, {"agent_id", "default"}, {"name", "twin"}});
    schedule("main", {{"cron", "0 10 * * *"}, {"task", std::string(120, 'y')}, {"agent_id", "qa"}, {"name", "twin"}});

    const auto listed = team.call("main", "list_cron_tasks", {{"agent_id", "default"}}).text;
    EXPECT_EQ(listed, fmt::format("Found 1 cron task(s):\n▶ [{}] twin\n  cron: 0 9 * * * | agent: default | runs: 0 (fail: 0)\n"
                                  "  last_run: never | last_status: -\n  task: {}…\n",
                                  a.substr(0, 8), std::string(120, 'x')));
    // The agent filter is case-sensitive, and the empty result names the filter as it was given.
    EXPECT_EQ(team.call("main", "list_cron_tasks", {{"agent_id", "Default"}}).text, "No cron tasks found for agent 'Default'.");
    // The newline straight after the last y shows that no ellipsis was added.
    EXPECT_THAT(team.call("main", "list_cron_tasks", {{"agent_id", "qa"}}).text, HasSubstr("task: " + std::string(120, 'y') + "\n"));

    EXPECT_EQ(team.call("main", "update_cron_task", {}).text, "Either 'id' or 'name' is required");
    EXPECT_EQ(team.call("main", "update_cron_task", {{"id", a}, {"cron", "bad"}}).text, "invalid cron expression: bad");
    EXPECT_EQ(team.call("main", "update_cron_task", {{"id", "nope"}}).text, "Cron task not found: nope");
    // The rename also leaves a single "twin", so the calls by name below have one possible target.
    // The reply already uses the new name, with the first 8 characters of the id.
    EXPECT_EQ(team.call("main", "update_cron_task", {{"id", a}, {"new_name", "solo"}, {"cron", "0 8 * * *"}}).text,
              fmt::format("Cron task 'solo' updated (id: {}).", a.substr(0, 8)));
    EXPECT_EQ(rows()[0].cron, "0 8 * * *");

    // Only the JSON value true resumes a task, as the call by id further down does. The string
    // "false", the number 1 and a missing argument all pause it, and pausing a paused task gives
    // the same reply.
    for (auto enabled : {json("false"), json(1), json()}) {
        auto args = json{{"name", "twin"}};
        // Null stands for leaving the argument out, not for sending a null.
        if (!enabled.is_null()) args["enabled"] = enabled;
        EXPECT_EQ(team.call("main", "pause_cron_task", args).text, "Cron task 'twin' paused.");
    }
    // Unlike enabled above, enabled_only takes the string "true" as true: one of the two tasks is
    // listed, and the paused "twin" is left out.
    const auto enabled = team.call("main", "list_cron_tasks", {{"enabled_only", "true"}}).text;
    EXPECT_THAT(enabled, ::testing::StartsWith("Found 1 cron task(s):\n▶ ["));
    EXPECT_THAT(enabled, HasSubstr("] solo\n"));
    // This task was not paused before, yet the reply is still "resumed".
    EXPECT_EQ(team.call("main", "pause_cron_task", {{"id", a}, {"enabled", true}}).text, fmt::format("Cron task '{}' resumed.", a));
    EXPECT_EQ(team.call("main", "delete_cron_task", {{"name", "twin"}}).text, "Cron task 'twin' deleted.");
    EXPECT_EQ(team.call("main", "delete_cron_task", {{"name", "twin"}}).text, "Cron task not found: twin");
    EXPECT_EQ(rows().size(), 1u);
}

TEST_F(SchedulingToolsTest, CreateReminderRefusesBadInputAndWritesNothing) {
    const std::string msg4001(4001, 'a');
    struct Case {
        json args;
        std::string error;
    };
    const json base = {{"time", "5m"}, {"channel", "telegram"}, {"chat_id", "-100"}, {"message", "hi"}};
    // Builds a case from the valid request. A merge patch replaces the keys it names and removes
    // those set to null, so {"message", nullptr} drops the message. The copy keeps base unchanged
    // between cases.
    auto with = [&](json patch) {
        json a = base;
        a.merge_patch(patch);
        return a;
    };
    // Each entry spoils one thing in a request that would pass. An unknown spelling such as
    // "Agent_Callback" falls back to direct mode, which is why the message is then missing. An
    // empty agent_id is refused here although schedule_task stores one. The lengths 4001 and 2001
    // and the 366 days each lie one past their limit.
    const std::vector<Case> cases = {
        {with({{"chat_id", ""}}), "Error: time, channel, and chat_id are required"},
        {with({{"agent_id", "ops bot"}}), "Error: invalid agent_id format"},
        {with({{"agent_id", ""}}), "Error: invalid agent_id format"},
        {with({{"mode", "agent_callback"}}), "Error: prompt is required for agent_callback mode"},
        {with({{"mode", "Agent_Callback"}, {"message", nullptr}}), "Error: message is required for direct mode"},
        {with({{"message", msg4001}}), "Error: message too long (4001 chars, max 4000)"},
        {with({{"prompt", std::string(2001, 'p')}}), "Error: prompt too long (2001 chars, max 2000)"},
        {with({{"channel", "Telegram"}}), "Error: unknown channel 'Telegram', must be telegram/line/discord"},
        {with({{"channel", "discord"}, {"chat_id", "-123"}}), "Error: Discord channel ID must be numeric, got '-123'"},
        {with({{"time", "1h 30m"}}), "Error: invalid time specification: Unexpected character ' ' without preceding number"},
        {with({{"time", "  "}}), "Error: invalid time specification: Empty time specification"},
        {with({{"time", "2020-04-07T15:00:00+08:00"}}), "Error: trigger time must be in the future"},
        {with({{"time", "366d"}}), "Error: trigger time too far in the future (max 365 days)"},
        {with({{"agent_id", "lead"}}),
         "Error: permission denied: agent 'ops' may not set a reminder for 'lead': only a main agent acts on agents other "
         "than itself and its direct reports"},
    };
    for (const auto& c : cases) {
        auto a = team.call("ops", "create_reminder", c.args);
        EXPECT_TRUE(a.error) << c.args.dump();
        EXPECT_EQ(a.text, c.error) << c.args.dump();
    }
    // The file must not even be created, so each check has to come before the first write.
    EXPECT_FALSE(std::filesystem::exists(team.home / "reminders.jsonl"));
}

TEST_F(SchedulingToolsTest, RemindersAreCreatedListedAndCancelledByTheirOwner) {
    std::string zh;
    // Each of these characters takes three bytes in UTF-8, so the message is 12000 bytes long but
    // 4000 characters. It is accepted because the limit counts characters.
    for (int i = 0; i < 4000; ++i) zh += "提";
    auto a = team.call("ops", "create_reminder", {{"time", "365d"}, {"channel", "telegram"}, {"chat_id", "-100"}, {"message", zh}});
    ASSERT_FALSE(a.error) << a.text;
    // The trigger is reported with a +00:00 offset even though TZ is set to Asia/Taipei.
    EXPECT_THAT(a.text, ::testing::MatchesRegex("Reminder created \\(id: [0-9a-f-]{36}, trigger: .*\\+00:00, channel: telegram\\)"));
    // An empty prompt satisfies agent_callback mode; only a missing one is refused. No message is
    // needed, and it is stored as absent.
    auto cb = team.call("ops", "create_reminder",
                        {{"time", "1h30m"}, {"channel", "discord"}, {"chat_id", "123"}, {"mode", "agent_callback"}, {"prompt", ""}});
    ASSERT_FALSE(cb.error) << cb.text;
    ASSERT_FALSE(team.call("main", "create_reminder",
                           {{"time", "5m"}, {"channel", "line"}, {"chat_id", "U1"}, {"message", "m"}, {"agent_id", "ops_Bot-2"}})
                     .error);

    auto records = rem::load_reminders_sync(team.home.path());
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].mode, rem::ReminderMode::AgentCallback);
    EXPECT_FALSE(records[1].message);
    EXPECT_EQ(records[1].prompt, "");
    EXPECT_EQ(records[2].agent_id, "ops_Bot-2");

    // Only the caller's own reminders are listed: two of the three, since main's was set for
    // another agent.
    const auto listed = json::parse(team.call("ops", "list_reminders").text);
    ASSERT_EQ(listed.size(), 2u);
    // The JSON library writes object keys in alphabetical order, so the text can be compared
    // whole. An absent message appears as null instead of being left out.
    EXPECT_EQ(listed[1].dump(), fmt::format(R"({{"agent_id":"ops","channel":"discord","chat_id":"123","id":"{}","message":null,)"
                                            R"("mode":"agent_callback","status":"pending","trigger_at":"{}"}})",
                                            records[1].id, core::to_rfc3339(records[1].trigger_at)));
    // The status is compared exactly, and neither "all" nor an empty string means no filter.
    for (auto status : {"Pending", "all", ""})
        EXPECT_EQ(team.call("ops", "list_reminders", {{"status", status}}).text, "No reminders found.") << status;

    const auto id = records[1].id;
    // Being a main agent does not help here: a reminder can be cancelled only by its owner,
    // whereas main may delete another agent's cron task.
    auto theirs = team.call("main", "cancel_reminder", {{"id", id}});
    EXPECT_TRUE(theirs.error);
    EXPECT_EQ(theirs.text, "Error: Permission denied: you can only cancel your own reminders");
    EXPECT_EQ(team.call("ops", "cancel_reminder", {{"id", id}}).text, fmt::format("Reminder '{}' cancelled successfully.", id));
    // Cancelling twice is answered with a plain message and no error flag.
    auto again = team.call("ops", "cancel_reminder", {{"id", id}});
    EXPECT_FALSE(again.error);
    EXPECT_EQ(again.text, fmt::format("Reminder '{}' not found or already completed.", id));
    EXPECT_EQ(team.call("ops", "cancel_reminder", {}).text, "Error: id is required");
    EXPECT_EQ(json::parse(team.call("ops", "list_reminders", {{"status", "pending"}}).text).size(), 1u);
}

TEST_F(SchedulingToolsTest, TheHundredthPendingReminderIsTheLast) {
    std::vector<rem::Reminder> records;
    for (int i = 0; i < 100; ++i) {
        rem::Reminder r;
        r.id = fmt::format("r{}", i);
        r.agent_id = "ops";
        r.channel = "telegram";
        r.chat_id = "1";
        // Record 0 is already delivered, so 100 records hold 99 pending ones. This tells a limit
        // on pending reminders from a limit on records.
        r.status = i == 0 ? rem::ReminderStatus::Delivered : rem::ReminderStatus::Pending;
        records.push_back(r);
    }
    {
        // The lock is held for the save, and the enclosing block releases it before the tool calls
        // that follow.
        auto lock = rem::acquire_lock(team.home.path()).value();
        ASSERT_TRUE(rem::save_reminders_sync(team.home.path(), records));
    }
    const json args = {{"time", "5m"}, {"channel", "telegram"}, {"chat_id", "1"}, {"message", "m"}};
    EXPECT_FALSE(team.call("ops", "create_reminder", args).error);  // 99 pending before
    const auto before = team.home.read("reminders.jsonl");
    // The first call made the hundredth pending reminder, with 101 records in the file. This one
    // is refused, and the file must stay exactly as it was.
    auto refused = team.call("ops", "create_reminder", args);
    EXPECT_EQ(refused.text, "Error: agent 'ops' has 100 pending reminders (max 100)");
    EXPECT_EQ(team.home.read("reminders.jsonl"), before);
}

}  // namespace
}  // namespace vellomar::mcp::test

namespace vellomar::mcp::test {
namespace {

// The MCP server process writes the stores the gateway reads.
TEST(SchedulingToolsServer, AScheduledTaskAndAReminderLandInTheHomesStores) {
    vellomar::test::TempHome home;
    // One JSON request per line. The reminder names no agent, so it must fall to the calling
    // agent, and the last request aims at an agent that ops may not act on. The zone is given
    // outright because this test does not set TZ.
    const std::string input =
        "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"schedule_task\",\"arguments\":{\"cron\":\"0 9 * * *\","
        "\"task\":\"report\",\"agent_id\":\"ops\",\"name\":\"daily\",\"cron_timezone\":\"Asia/Taipei\"}}}\n"
        "{\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"create_reminder\",\"arguments\":{\"time\":\"5m\","
        "\"channel\":\"telegram\",\"chat_id\":\"-100\",\"message\":\"hi\"}}}\n"
        "{\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"schedule_task\",\"arguments\":{\"cron\":\"0 9 * * *\","
        "\"task\":\"report\",\"agent_id\":\"lead\"}}}\n";
    // The caller's identity comes from the environment of the server process, not from the
    // requests.
    auto r = run_vellomar({"mcp-server"}, input, {{"VELLOMAR_AGENT_ID", "ops"}});
    EXPECT_THAT(r.out, HasSubstr("Task 'daily' scheduled"));
    EXPECT_THAT(r.out, HasSubstr("Reminder created"));
    EXPECT_THAT(r.out, HasSubstr("permission denied: agent 'ops' may not schedule work for 'lead'"));
    // Read from this process after the server's run, so the rows must have reached the disk. The
    // refused third request leaves one task, not two.
    auto rows = CronStore::open(home.path()).value()->list_all().value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].agent_id, "ops");
    EXPECT_EQ(rows[0].cron_timezone, "Asia/Taipei");
    auto reminders = rem::load_reminders_sync(home.path());
    ASSERT_EQ(reminders.size(), 1u);
    EXPECT_EQ(reminders[0].agent_id, "ops");
}

}  // namespace
}  // namespace vellomar::mcp::test
