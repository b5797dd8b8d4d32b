/*
 * Checks the life of a trajectory record: built from a conversation, scored, written as one JSON
 * line and read back. collect_trajectory() joins these steps. It appends the record to a shared
 * file in the home directory, then exports a copy under agent and UTC day, and it logs a failure
 * of either step. Reading back is strict about known fields and lenient about unknown ones.
 * read_trajectories() skips bad lines, while compute_reward_for_file() stops at them.
 */
#include "core/log.hpp"
#include "gateway/skill_lifecycle/rl_collector.hpp"
#include "gateway/skill_lifecycle/rl_reward.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace vellomar;
namespace skill_lifecycle = vellomar::gateway::skill_lifecycle;

// The three turns cover the three states of tool_calls, which the format keeps apart: absent, an
// empty list and a filled one. The text of the first turn mixes multi-byte characters with those
// that JSON must escape, and the time has microseconds.
skill_lifecycle::RLTrajectory sample() {
    skill_lifecycle::RLTrajectory t;
    t.trajectory_id = "traj_20250131080509_telegram";
    t.agent_id = "ops";
    t.model_id = "m";
    skill_lifecycle::RLTurn user{skill_lifecycle::TurnRole::UserMessage, "你好 \"q\"\\\b\f\n\r\t\x01\x7f", std::nullopt, 3, false};
    skill_lifecycle::RLTurn agent{skill_lifecycle::TurnRole::AgentAction, "ok", std::vector<skill_lifecycle::ToolCallRecord>{}, 1, true};
    // Arguments and result hold JSON text, which is written into the record as it is and not as a
    // quoted string.
    skill_lifecycle::RLTurn env{skill_lifecycle::TurnRole::EnvironmentFeedback, "r",
                   std::vector<skill_lifecycle::ToolCallRecord>{{"ls", R"({"a":[1,2]})", "null", true}}, 1, false};
    t.turns = {user, agent, env};
    t.total_tokens = 5;
    t.outcome_reward = 1.0;
    t.created_at = *core::parse_rfc3339("2025-01-31T08:05:09.123456Z");
    return t;
}

TEST(RlRecord, WritesTheCompactFormAndReadsItBack) {
    const auto line = skill_lifecycle::to_json_line(sample());
    EXPECT_EQ(
        line,
        R"({"trajectory_id":"traj_20250131080509_telegram","agent_id":"ops","model_id":"m","turns":[)"
        R"({"role":"user_message","content":"你好 \"q\"\\\b\f\n\r\t\u0001)"
        "\x7f"
        R"(","tool_calls":null,"token_count":3,"is_agent_generated":false},)"
        R"({"role":"agent_action","content":"ok","tool_calls":[],"token_count":1,"is_agent_generated":true},)"
        R"({"role":"environment_feedback","content":"r","tool_calls":[{"name":"ls","arguments":{"a":[1,2]},"result":null,"success":true}],"token_count":1,"is_agent_generated":false}],)"
        R"("total_tokens":5,"outcome_reward":1.0,"metadata":{},"created_at":"2025-01-31T08:05:09.123456Z"})");
    auto back = skill_lifecycle::parse_trajectory(line);
    ASSERT_TRUE(back) << back.error();
    // Writing the parsed record again compares all written fields at once; the two checks after it
    // make sure that null and [] did not merge.
    EXPECT_EQ(skill_lifecycle::to_json_line(*back), line);
    EXPECT_FALSE(back->turns[0].tool_calls.has_value());
    EXPECT_TRUE(back->turns[1].tool_calls && back->turns[1].tool_calls->empty());
}

TEST(RlRecord, RewardsThatAreNotPlainNumbers) {
    auto t = sample();
    // Negative zero must keep its sign and its decimal part.
    t.outcome_reward = -0.0;
    EXPECT_NE(skill_lifecycle::to_json_line(t).find(R"("outcome_reward":-0.0,)"), std::string::npos);
    // JSON has no NaN, so it is written as null. The reward must be a number when read, so such a
    // line can be written but not read back.
    t.outcome_reward = std::nan("");
    const auto line = skill_lifecycle::to_json_line(t);
    EXPECT_NE(line.find(R"("outcome_reward":null,)"), std::string::npos);
    EXPECT_FALSE(skill_lifecycle::parse_trajectory(line));
}

TEST(RlRecord, ReadingRefusesWhatDoesNotFitAndIgnoresWhatItDoesNotKnow) {
    const auto good = skill_lifecycle::to_json_line(sample());
    // Replaces the first match in a good line, so each case differs from a readable record in one
    // place. The check reports a pattern that no longer occurs; the replace would then throw,
    // because npos is past the end.
    auto edited = [&](std::string_view from, std::string_view to) {
        auto s = good;
        auto at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return s.replace(at, from.size(), to);
    };
    struct Case {
        std::string text;
        std::string error;  // empty: reads
    };
    // A repeated known key is refused, a repeated unknown one is ignored. tool_calls may be
    // missing, metadata may not. Role names are matched with their case. 4294967296 is 2^32, one
    // more than a 32-bit count can hold. The time with the +08:00 offset is the same instant as
    // the original, so it passes the created_at check.
    const Case cases[] = {
        {edited(R"("metadata":{},)", ""), "missing field `metadata`"},
        {edited(R"("role":"agent_action")", R"("role":"Agent_Action")"), "unknown variant `Agent_Action`"},
        {edited(R"("role":"agent_action")", R"("role":"assistant")"), "unknown variant `assistant`"},
        {edited(R"("total_tokens":5)", R"("total_tokens":5,"total_tokens":5)"), "duplicate field `total_tokens`"},
        {edited(R"("role":"agent_action")", R"("role":"agent_action","role":"agent_action")"), "duplicate field `role`"},
        {edited(R"("content":"ok")", R"("content":"ok","x":1,"x":{"y":2,"y":3})"), ""},
        {edited(R"("total_tokens":5)", R"("total_tokens":-5)"), "total_tokens"},
        {edited(R"("total_tokens":5)", R"("total_tokens":5.5)"), "total_tokens"},
        {edited(R"("token_count":3)", R"("token_count":4294967296)"), "token_count"},
        {edited(R"("turns":[{)", R"("turns":[7,{)"), "expected struct RLTurn"},
        {"[]", "expected struct RLTrajectory"},
        {edited(R"("tool_calls":[{"name")", R"("tool_calls":[1,{"name")"), "expected struct ToolCallRecord"},
        {edited(R"("tool_calls":null,)", ""), ""},
        {edited(R"({"trajectory_id")", R"({"extra":[1],"trajectory_id")"), ""},
        {edited(R"("content":"ok")", R"("content":"ok","x":{})"), ""},
        {edited("08:05:09.123456Z", "16:05:09.123456+08:00"), ""},
        {"{", "parse error"},
    };
    // A key nobody reads may nest as deep as it likes without costing the record.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    // 200000 levels of nesting would be a heavy load for a reader that calls itself once per
    // level.
    const auto nested = edited(R"({"trajectory_id")", R"({"deep":)" + deep + R"(,"trajectory_id")");
    ASSERT_TRUE(skill_lifecycle::parse_trajectory(nested));
    for (const auto& c : cases) {
        auto r = skill_lifecycle::parse_trajectory(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.text << ": " << r.error();
            EXPECT_EQ(r->created_at, sample().created_at);
        } else {
            ASSERT_FALSE(r) << c.text;
            // Only a part of the message is compared, so the wording around it may change.
            EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
        }
    }
    // The edit hits the agent's turn, the second one, and the error must name it by its index
    // counted from zero.
    auto where = skill_lifecycle::parse_trajectory(
        edited(R"("token_count":1,"is_agent_generated":true)", R"("token_count":1.5,"is_agent_generated":true)"));
    ASSERT_FALSE(where);
    EXPECT_NE(where.error().find("turns[1]"), std::string::npos) << where.error();
}

// The calls all go into the first turn. The second always has an empty list, so a reward that
// counts lists instead of calls would give a wrong result.
skill_lifecycle::RLTrajectory with_tokens(std::uint64_t tokens, std::size_t tool_calls = 0, double outcome = 1.0) {
    skill_lifecycle::RLTrajectory t;
    t.total_tokens = tokens;
    t.outcome_reward = outcome;
    skill_lifecycle::RLTurn turn;
    if (tool_calls > 0) turn.tool_calls = std::vector<skill_lifecycle::ToolCallRecord>(tool_calls);
    t.turns = {turn, skill_lifecycle::RLTurn{.tool_calls = std::vector<skill_lifecycle::ToolCallRecord>{}}};
    return t;
}

TEST(RlReward, ComponentsAndTheDefaultComposite) {
    const auto composite = skill_lifecycle::CompositeReward::default_config();
    // At exactly 32000 tokens there is no penalty yet, so only the outcome counts, with weight
    // 0.7.
    EXPECT_EQ(composite.compute(with_tokens(32000)), 0.7);
    // Above 32000 the penalty grows by 1/64000 per token. 8000 extra tokens give -0.125, which at
    // weight 0.1 takes 0.0125 from 0.7.
    EXPECT_EQ(composite.compute(with_tokens(40000)), 0.6875);
    // Ten calls earn an efficiency of 0.5 where three earn 1.0, so the sum is 0.7 + 0.2 * 0.5. The
    // comparison is exact, and the odd last digits fix the order of the arithmetic: a reordered
    // sum may fail here.
    EXPECT_EQ(composite.compute(with_tokens(100, 10)), 0.7999999999999999);
    EXPECT_EQ(composite.compute(with_tokens(100, 0, 0.7)), 0.48999999999999994);
    EXPECT_EQ(skill_lifecycle::SoftOverlongPunishment{}.compute(with_tokens(32001)), -0.000015625);
    // 64000 tokens over the limit give the full penalty of -1.
    EXPECT_EQ(skill_lifecycle::SoftOverlongPunishment{}.compute(with_tokens(96000)), -1.0);
    EXPECT_EQ(skill_lifecycle::ToolEfficiencyReward{}.compute(with_tokens(1, 0)), 0.0);  // only empty lists
    EXPECT_EQ(skill_lifecycle::ToolEfficiencyReward{}.compute(with_tokens(1, 3)), 1.0);
    EXPECT_EQ(skill_lifecycle::ToolEfficiencyReward{}.compute(skill_lifecycle::RLTrajectory{}), 0.0);
    const auto none = skill_lifecycle::CompositeReward{}.compute(with_tokens(1));
    // A composite without components returns negative zero. It compares equal to 0.0, so the sign
    // needs its own check.
    EXPECT_TRUE(none == 0.0 && std::signbit(none));
}

TEST(RlExport, TokenEstimate) {
    // ASCII text counts four characters to a token, rounded up, while ideographs cost more. The
    // boundary is exclusive: five times U+2E80 gives 2, the same as five ASCII letters. It also
    // shows that characters are counted and not bytes, of which there are 15.
    const std::pair<std::string_view, std::uint32_t> cases[] = {
        {"", 0},        {"abcd", 1},   {"abcde", 2},  {"中文", 2},
        {"中文 ab", 3}, {"\u2e80", 1}, {"\u2e81", 1}, {"\u2e80\u2e80\u2e80\u2e80\u2e80", 2}};
    for (auto [text, want] : cases) EXPECT_EQ(skill_lifecycle::estimate_tokens(text), want) << text;
}

TEST(RlExport, BuildsTurnsAndTheIdFromTheConversation) {
    // Role names are matched with their case, and an unknown or empty one falls back to the user.
    // "system" is treated as feedback from the environment, like "tool".
    const std::vector<skill_lifecycle::ConversationTurn> turns = {{"user", "hello"}, {"assistant", "hi"}, {"Assistant", "x"},
                                                     {"tool", "t"},     {"system", "s"},     {"", ""}};
    auto t = skill_lifecycle::TrajectoryExporter::build_trajectory("telegram:12345", "ops", "m", turns, 1.0);
    ASSERT_EQ(t.turns.size(), 6u);
    const skill_lifecycle::TurnRole roles[] = {skill_lifecycle::TurnRole::UserMessage,         skill_lifecycle::TurnRole::AgentAction,
                                  skill_lifecycle::TurnRole::UserMessage,         skill_lifecycle::TurnRole::EnvironmentFeedback,
                                  skill_lifecycle::TurnRole::EnvironmentFeedback, skill_lifecycle::TurnRole::UserMessage};
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(t.turns[i].role, roles[i]) << i;
        EXPECT_EQ(t.turns[i].is_agent_generated, i == 1) << i;
        EXPECT_FALSE(t.turns[i].tool_calls) << i;
    }
    // "hello" has five characters and so costs 2 tokens. The next four texts cost 1 each, and the
    // empty one nothing.
    EXPECT_EQ(t.total_tokens, 2u + 1 + 1 + 1 + 1);
    EXPECT_TRUE(t.metadata.empty());
    // The time in the id is that of the call, so the test can check only its length and what
    // stands around it.
    ASSERT_EQ(t.trajectory_id.size(), std::string("traj_20250131080509_telegram").size());
    EXPECT_TRUE(t.trajectory_id.starts_with("traj_2") && t.trajectory_id.ends_with("_telegram"));
    // At most eight bytes of the conversation key go into the id: "telegram:12345" gives
    // "telegram", and the shorter "web:1" stays whole. In "ab:中文" the eighth byte lies inside the
    // last character, so the cut moves back to six.
    EXPECT_TRUE(skill_lifecycle::TrajectoryExporter::build_trajectory("web:1", "", "m", {}, 1.0).trajectory_id.ends_with("_web:1"));
    // A cut inside a character moves back to its start.
    EXPECT_TRUE(
        skill_lifecycle::TrajectoryExporter::build_trajectory("ab:中文", "", "m", {}, 1.0).trajectory_id.ends_with("_ab:中"));
}

TEST(RlExport, FilesEachRecordUnderAgentAndUtcDay) {
    test::TempHome home;
    const skill_lifecycle::TrajectoryExporter exporter(home / "rl_trajectories");
    auto t = sample();
    // One second before midnight UTC, so a day taken from a time zone further east would give the
    // wrong directory.
    t.created_at = *core::parse_rfc3339("2025-01-31T23:59:59+00:00");
    auto path = exporter.write_trajectory(t);
    ASSERT_TRUE(path) << path.error().to_string();
    // Writing the same id again replaces the file: the content compared below is a single line.
    ASSERT_TRUE(exporter.write_trajectory(t));
    EXPECT_EQ(*path, home / "rl_trajectories/ops/2025-01-31/traj_20250131080509_telegram.jsonl");
    EXPECT_EQ(home.read("rl_trajectories/ops/2025-01-31/traj_20250131080509_telegram.jsonl"),
              skill_lifecycle::to_json_line(t) + "\n");

    // An empty agent id leaves out the agent's level, and the day directory sits directly under
    // the root.
    t.agent_id = "";
    auto bare = exporter.write_trajectory(t);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->parent_path(), home / "rl_trajectories/2025-01-31");

    // Joining an absolute path to a base discards the base, so "/etc" would leave the export tree
    // just as ".." does.
    for (const char* agent : {"../escape", "/etc"}) {
        t.agent_id = agent;
        EXPECT_FALSE(exporter.write_trajectory(t)) << agent;
    }
    // The agent is valid again, so the refusal can only come from the separators in the trajectory
    // id.
    t.agent_id = "ops";
    t.trajectory_id = "traj_1_a/../../../x";
    EXPECT_FALSE(exporter.write_trajectory(t));
    EXPECT_FALSE(std::filesystem::exists(home / "x.jsonl"));
}

TEST(RlCollector, ReadsTheFileSkippingBadLinesAndCounts) {
    test::TempHome home;
    // A missing shared file means that nothing was collected yet, which is no error.
    auto none = skill_lifecycle::read_trajectories(home.path());
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // With no records the averages are 0 and not the NaN of a division by zero.
    const auto zero = skill_lifecycle::TrajectoryStats::from_trajectories(*none);
    EXPECT_EQ(zero.trajectory_count, 0u);
    EXPECT_EQ(zero.avg_reward, 0.0);
    EXPECT_TRUE(zero.per_agent.empty());

    auto a = sample();
    auto b = sample();
    b.agent_id = "";
    b.turns.clear();
    b.total_tokens = 0;
    b.outcome_reward = 0.5;
    // An empty line, one of spaces, a good record with a carriage return, a broken line and a
    // second good record. The second has no agent and no turns, to show that such records still
    // count.
    home.write("rl_trajectories.jsonl", "\n   \n" + skill_lifecycle::to_json_line(a) + "\r\n{broken\n" + skill_lifecycle::to_json_line(b) + "\n");
    // The filter is shared by the whole process, so it is set back right after the call; otherwise
    // it would stay in force for later tests.
    log::set_filter(*log::Filter::parse("debug"));
    log::Capture logs;
    auto read = skill_lifecycle::read_trajectories(home.path());
    log::set_filter(log::Filter{});
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 2u);
    // Blank lines are passed over without a message but still counted, so the number matches the
    // line in the file.
    EXPECT_TRUE(logs.contains("Skipping malformed trajectory line line=4"));

    const auto all = skill_lifecycle::TrajectoryStats::from_trajectories(*read);
    EXPECT_EQ(all.trajectory_count, 2u);
    EXPECT_EQ(all.total_tokens, 5u);
    // Averages are taken over both records: (1.0 + 0.5) / 2 for the reward, (3 + 0) / 2 for the
    // turns and (5 + 0) / 2 for the tokens.
    EXPECT_EQ(all.avg_reward, 0.75);
    EXPECT_EQ(all.avg_turns, 1.5);
    EXPECT_EQ(all.avg_tokens, 2.5);
    EXPECT_EQ(all.per_agent, (std::map<std::string, std::uint64_t>{{"", 1}, {"ops", 1}}));
    EXPECT_EQ(skill_lifecycle::TrajectoryStats::for_agent(*read, "ops").trajectory_count, 1u);
    EXPECT_EQ(skill_lifecycle::TrajectoryStats::for_agent(*read, "OPS").trajectory_count, 0u);

    auto rescored = skill_lifecycle::compute_reward_for_file(home / "rl_trajectories.jsonl");
    ASSERT_FALSE(rescored);
    EXPECT_NE(rescored.error().to_string().find("line 4"), std::string::npos);
    EXPECT_FALSE(skill_lifecycle::compute_reward_for_file(home / "missing.jsonl"));
    home.write("good.jsonl", skill_lifecycle::to_json_line(a) + "\n");
    auto good = skill_lifecycle::compute_reward_for_file(home / "good.jsonl");
    ASSERT_TRUE(good);
    ASSERT_EQ(good->size(), 1u);
    EXPECT_EQ((*good)[0].first, a.trajectory_id);
    // One tool call earns the full efficiency and five tokens bring no penalty, so the new score
    // is 0.9. It is worked out afresh and is not the stored 1.0.
    EXPECT_DOUBLE_EQ((*good)[0].second, 0.7 * 1.0 + 0.2 * 1.0);
}

TEST(RlCollector, CollectAppendsThenExportsAndReportsEachFailure) {
    test::TempHome home;
    log::set_filter(*log::Filter::parse("info"));
    const std::vector<skill_lifecycle::ConversationTurn> turns = {{"user", "hello there"}, {"assistant", "hi"}};
    {
        log::Capture logs;
        skill_lifecycle::collect_trajectory(home.path(), "telegram:42", "ops", "m", turns, 1.0);
        auto read = skill_lifecycle::read_trajectories(home.path());
        ASSERT_TRUE(read);
        ASSERT_EQ(read->size(), 1u);
        // The argument 1.0 is the raw outcome, but the record stores the composite: 0.7 * 1.0,
        // with no tool calls and no penalty.
        EXPECT_EQ((*read)[0].outcome_reward, 0.7);
        EXPECT_EQ((*read)[0].turns.size(), 2u);
        EXPECT_TRUE(logs.contains("RL trajectory collected"));
        EXPECT_TRUE(logs.contains("reward=0.700"));
        // The day is taken from the stored record and not from the clock, so the test also holds
        // when it runs across midnight.
        const auto day = home / ("rl_trajectories/ops/" + core::utc_date((*read)[0].created_at));
        EXPECT_TRUE(std::filesystem::exists(day / ((*read)[0].trajectory_id + ".jsonl")));
    }
    {
        // The export tree cannot be made: the record is still in the shared file.
        test::TempHome other;
        // A plain file where the export needs a directory makes only the second write fail. The
        // collection still counts as done, and the shared file keeps the record.
        other.write("rl_trajectories", "a file in the way");
        log::Capture logs;
        skill_lifecycle::collect_trajectory(other.path(), "web:1", "ops", "m", turns, 1.0);
        EXPECT_TRUE(logs.contains("Failed to write per-agent RL trajectory"));
        EXPECT_TRUE(logs.contains("RL trajectory collected"));
        EXPECT_EQ(skill_lifecycle::read_trajectories(other.path())->size(), 1u);
    }
    {
        log::Capture logs;
        // The home directory itself is missing, so the first write fails. Collecting must neither
        // report success nor create the directory.
        skill_lifecycle::collect_trajectory(home / "missing", "web:1", "ops", "m", turns, 1.0);
        EXPECT_TRUE(logs.contains("Failed to write RL trajectory"));
        EXPECT_FALSE(logs.contains("RL trajectory collected"));
        EXPECT_FALSE(std::filesystem::exists(home / "missing"));
    }
    // Puts back the default filter for the tests that follow in this process.
    log::set_filter(log::Filter{});
}

}  // namespace
