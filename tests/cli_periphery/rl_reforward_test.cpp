// `rl export|stats|reward` on seeded trajectory files (their texts and decimals) and `reforward`
// against a seeded message queue and the HTTP fake, including the race with the gateway's retry.
#include "cli/commands/command_runner.hpp"
#include "core/runtime.hpp"
#include "core/sqlite.hpp"
#include "fakes/fake_http_server.hpp"
#include "gateway/dispatch/delegation_forward.hpp"
#include "gateway/dispatch/dispatch_deps.hpp"
#include "gateway/dispatch/dispatcher.hpp"
#include "gateway/skill_lifecycle/rl_types.hpp"
#include "stores/message_queue.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include <future>
#include <thread>

namespace vellomar::test {
namespace {

namespace skill_lifecycle = gateway::skill_lifecycle;
namespace gd = gateway::dispatch;

// Builds one line of a trajectory file with the program's own writer, so exports can be compared
// byte for byte. `created` must be valid RFC 3339, since the parsed value is used unchecked. The
// token total is set apart from the single turn's own count.
std::string trajectory(std::string id, std::string agent, std::string created, std::uint64_t tokens, double reward) {
    skill_lifecycle::RLTrajectory t;
    t.trajectory_id = std::move(id);
    t.agent_id = std::move(agent);
    t.model_id = "m";
    t.turns.push_back(skill_lifecycle::RLTurn{skill_lifecycle::TurnRole::UserMessage, "hi", std::nullopt, 1, false});
    t.total_tokens = tokens;
    t.outcome_reward = reward;
    t.created_at = *core::parse_rfc3339(created);
    return skill_lifecycle::to_json_line(t);
}

TEST(RlCommands, ExportFiltersByAgentAndSince) {
    TempHome home;
    // This one lies exactly on the `--since 2025-03-01` bound and the next one a second before it,
    // which shows that the bound is inclusive.
    const auto late = trajectory("t1", "a", "2025-03-01T00:00:00Z", 10, 0.48999999999999994);
    const auto early = trajectory("t0", "a", "2025-02-28T23:59:59Z", 10, 0.5);
    const auto other = trajectory("t2", "b", "2025-03-05T00:00:00Z", 10, 0.5);
    // The broken line in the middle is passed over without stopping the export or being counted.
    home.write("rl_trajectories.jsonl", early + "\n" + late + "\nnot json\n" + other + "\n");
    const auto footer = fmt::format("\n--- Export complete ---\nPer-agent files: {}\n", (home / "rl_trajectories/a").string());
    struct Case {
        std::vector<std::string> extra;
        std::string out;
    };
    // A bare date means midnight UTC. The bound with a fraction falls half a second after `early`,
    // so it keeps only `late`; rounding it down to whole seconds would let both through. When
    // nothing is left, the footer is dropped too and the exit status is still 0.
    const Case cases[] = {
        {{}, "Exporting 2 trajectories for agent 'a':\n" + early + "\n" + late + "\n" + footer},
        {{"--since", "2025-03-01"}, "Exporting 1 trajectories for agent 'a':\n" + late + "\n" + footer},
        {{"--since", "2025-02-28T23:59:59.5Z", "--format", "csv"}, "Exporting 1 trajectories for agent 'a':\n" + late + "\n" + footer},
        {{"--since", "2025-03-02"}, "No trajectories found for agent 'a'.\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"rl", "export", "--agent", "a"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        auto r = run_vellomar(args);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, c.out) << fmt::format("{}", fmt::join(c.extra, " "));
        // The reward needs all its digits to read back as the same double, so the file must not
        // hold it rounded to 0.49.
        EXPECT_TRUE(late.find("0.48999999999999994") != std::string::npos);
    }
    // A bound that reads as neither form is refused, not silently dropped.
    for (std::string bad : {"yesterday", "2025-02-30", "2025-3-1"}) {
        // "2025-02-30" has the right form but is no real day, and "2025-3-1" lacks the leading
        // zeros. Each is refused with status 2, nothing on the output and the value quoted in the
        // error.
        auto r = run_vellomar({"rl", "export", "--agent", "a", "--since", bad});
        EXPECT_EQ(r.code, 2) << bad;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(fmt::format("--since '{}'", bad)), std::string::npos) << r.err;
    }
}

TEST(RlCommands, StatsPrintRoundedFiguresAndTheGlobalBlockOnlyForSeveralAgents) {
    TempHome home;
    const std::string rule = [] {
        std::string s;
        for (int i = 0; i < 41; ++i) s += "\u2500";
        return s;
    }();
    // The tokens add up to 12 + 12 + 13 = 37, and 37 / 3 = 12.33 prints as 12. The average reward
    // 0.12345 prints as 0.123.
    const auto mine = trajectory("t1", "a", "2025-03-01T00:00:00Z", 12, 0.12345) + "\n" +
                      trajectory("t2", "a", "2025-03-01T00:00:00Z", 12, 0.12345) + "\n" +
                      trajectory("t3", "a", "2025-03-01T00:00:00Z", 13, 0.12345) + "\n";
    const std::string block = "RL Trajectory Statistics for agent 'a':\n" + rule +
                              "\n  Trajectories:   3\n  Total tokens:   37\n  Avg reward:     0.123\n"
                              "  Avg turns:      1.0\n  Avg tokens:     12\n";
    home.write("rl_trajectories.jsonl", mine);
    auto r = run_vellomar({"rl", "stats", "--agent", "a"});
    EXPECT_EQ(r.out, block);

    // One line from a second agent is enough to bring out the global block. Its average is over
    // trajectories, not agents: (3 × 0.12345 + 1.0) / 4 = 0.3426, printed as 0.343. The block for
    // agent 'a' must stay as it was.
    home.write("rl_trajectories.jsonl", mine + trajectory("t4", "b", "2025-03-01T00:00:00Z", 1, 1.0) + "\n");
    r = run_vellomar({"rl", "stats", "--agent", "a"});
    EXPECT_EQ(r.out, block + "\nGlobal (all agents):\n  Trajectories:   4\n  Avg reward:     0.343\n    a: 3 trajectories\n"
                             "    b: 1 trajectories\n");
    // Other agents have data, but an agent without any gets only the hint, without the global
    // block, and it is no failure.
    r = run_vellomar({"rl", "stats", "--agent", "c"});
    EXPECT_EQ(r.out, "No trajectories found for agent 'c'.\nTrajectories are collected automatically during channel interactions.\n");
    EXPECT_EQ(r.code, 0);
}

TEST(RlCommands, RewardScoresAFileFoundAsTypedOrUnderTheHome) {
    TempHome home;
    std::string rule;
    for (int i = 0; i < 57; ++i) rule += "\u2500";
    // 0.7 × 0.7 is 0.48999999999999994, printed to four places.
    home.write("runs/good.jsonl", trajectory("t1", "a", "2025-03-01T00:00:00Z", 10, 0.7) + "\n\n");
    home.write("runs/blank.jsonl", "\n  \n");
    // The first line is good and the second is valid JSON that is no trajectory.
    home.write("runs/bad.jsonl", trajectory("t1", "a", "2025-03-01T00:00:00Z", 10, 0.7) + "\n{\"x\":1}\n");
    struct Case {
        std::string path, out;
    };
    // The relative paths are found under the home, the absolute one as typed. For the good file
    // the outcome part, 0.7 × 0.7, is the whole score, as the other two parts add nothing. A blank
    // or missing file is reported on the output and still exits 0.
    const Case cases[] = {
        {"runs/good.jsonl",
         "Reward computation (composite: outcome\u00d70.7 + efficiency\u00d70.2 + overlong\u00d70.1):\n" + rule + "\n  t1: 0.4900\n"},
        {(home / "runs/blank.jsonl").string(), "No trajectories found in file.\n"},
        {"runs/missing.jsonl", "Trajectory file not found: runs/missing.jsonl\n"},
    };
    for (const auto& c : cases) {
        auto r = run_vellomar({"rl", "reward", "--trajectory", c.path});
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, c.out) << c.path;
    }
    auto r = run_vellomar({"rl", "reward", "--trajectory", "runs/bad.jsonl"});
    EXPECT_TRUE(r.out.starts_with("Failed to compute reward: ")) << r.out;
    // The good first line gets no score either: one bad line fails the whole file before any
    // result is printed.
    EXPECT_EQ(r.out.find("t1:"), std::string::npos);
}

// A home with a seeded message queue and a fake chat server that stands in for both Telegram and
// Discord. `home` comes first because the constructor writes into it, and being destroyed last it
// outlives the server.
struct QueueHome {
    TempHome home;
    FakeHttpServer chat;
    QueueHome() {
        home.write("agents/boss/agent.toml",
                   "[agent]\nname = \"boss\"\n[channels.telegram]\nbot_token = \"111:tok\"\n[channels.discord]\nbot_token = \"dtok\"\n");
        // Opening the queue creates the database and its tables, which the inserts below need. The
        // queue object is dropped at once, and the rows go in over a separate connection.
        EXPECT_TRUE(stores::MessageQueue::open(home.path()));
        // One message for each way through the command: `pend` is not finished, `topic` and
        // `plain` carry a reply channel with and without a thread, and `disc` has no reply channel
        // and can be delivered only through its callback row.
        exec("INSERT INTO message_queue (id, sender, target, payload, status, response, reply_channel, created_at) VALUES "
             "('pend', 'boss', 'ops', 'p', 'pending', NULL, NULL, 'x'),"
             "('topic', 'boss', 'ops', 'p', 'done', 'the answer', 'telegram:-100123:9', 'x'),"
             "('plain', 'boss', 'ops', 'p', 'done', 'the answer', 'telegram:-100123', 'x'),"
             "('disc', 'boss', 'ops', 'p', 'done', 'the answer', NULL, 'x');"
             "INSERT INTO delegation_callbacks (message_id, agent_id, channel_type, channel_id, thread_id, retry_count, "
             "created_at) VALUES ('disc', 'boss', 'discord', '42', NULL, 0, '2026');");
    }
    // Returns void because the ASSERT macros need it: they leave the function with a plain return.
    // A failed statement is recorded, but the caller carries on.
    void exec(const std::string& sql) {
        auto db = core::Db::open(home / "message_queue.db");
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->exec(sql)) << sql;
    }
    std::string count(const std::string& sql) {
        auto db = core::Db::open(home / "message_queue.db");
        auto st = db->prepare(sql);
        auto row = st->step();
        return row && *row ? st->column_text(0) : "<none>";
    }
    // Points both chat APIs at the fake server for this run, so nothing goes out to the real
    // services.
    Outcome run(std::vector<std::string> args) {
        RunOptions o;
        o.set = {{"VELLOMAR_TELEGRAM_API_BASE", chat.base_url()}, {"VELLOMAR_DISCORD_API_BASE", chat.base_url()}};
        return run_vellomar(std::move(args), o);
    }
};

TEST(Reforward, PrintsEachOutcomeAndSetsTheExitStatus) {
    QueueHome h;
    // The reply channel "telegram:-100123:9" splits into the channel, its id and the thread. With
    // no callback row stored, one would be made from these parts.
    auto r = h.run({"reforward", "topic", "--dry-run"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "[dry-run] Would re-forward message topic\n  channel:       telegram\n  channel_id:    -100123\n"
                     "  thread_id:     9\n  callback row:  missing (will be synthesized from reply_channel)\n\n"
                     "Run without --dry-run to actually forward.\n");
    r = h.run({"reforward", "disc", "--dry-run"});
    EXPECT_EQ(r.out, "[dry-run] Would re-forward message disc\n  channel:       discord\n  channel_id:    42\n"
                     "  callback row:  present (will be consumed on actual run)\n\nRun without --dry-run to actually forward.\n");
    // Dry runs send nothing and leave the callback in place, so the real run of `disc` below still
    // finds it.
    EXPECT_TRUE(h.chat.requests().empty());
    EXPECT_EQ(h.count("SELECT COUNT(*) FROM delegation_callbacks"), "1");

    // There is no callback row for this message, so the send rests on the reply channel alone. The
    // count of one request below covers the whole test so far.
    r = h.run({"reforward", "plain"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "\u2713 Forwarded message plain\n  channel:    telegram\n  channel_id: -100123\n\n"
                     "Check the originating channel \u2014 the reply should be visible now.\n");
    EXPECT_EQ(h.chat.requests().size(), 1u);

    // A refusal from the chat service must not lose the callback: the row is put back with its
    // retry count raised from 0 to 1, and the command exits 1 with its advice on the error stream.
    h.chat.on("/api/v10/channels/42/messages", FakeResponse{403, "{}"});
    r = h.run({"reforward", "disc"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("\u2717 Re-forward attempted but failed \u2014 callback re-inserted for retry.\n"
                                  "  Check the gateway log")) << r.err;
    EXPECT_TRUE(r.err.ends_with("    - Per-channel rate limits \u2014 wait and retry\n"));
    EXPECT_EQ(h.count("SELECT retry_count FROM delegation_callbacks WHERE message_id = 'disc'"), "1");

    struct Case {
        std::string id, err;
    };
    const Case errors[] = {
        {"pend", "\u2717 Message pend has status='pending', not 'done'. Only completed responses can be re-forwarded.\n"},
        {"nope", "\u2717 No message with id=nope in message_queue.db. Check the id or list recent messages via `sqlite3 "
                 "~/.vellomar/message_queue.db \"SELECT id,status FROM message_queue ORDER BY rowid DESC LIMIT 10\"`.\n"},
    };
    for (const auto& c : errors) {
        r = h.run({"reforward", c.id});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    // With the database gone, the command has to report the path it looked at instead of creating
    // an empty one and saying that the message is unknown.
    std::filesystem::remove(h.home / "message_queue.db");
    r = h.run({"reforward", "plain"});
    EXPECT_EQ(r.err, fmt::format("\u2717 message_queue.db not found at {}. Has the gateway been started on this home dir?\n",
                                 (h.home / "message_queue.db").string()));
}

TEST(Reforward, TheCommandAndTheGatewaysRetrySendOnceBetweenThem) {
    QueueHome h;
    // The raised count makes the row one that the gateway's retry will pick up, so both sides are
    // after the same callback.
    h.exec("UPDATE delegation_callbacks SET retry_count = 1");  // re-inserted after a failed send
    // The slow answer keeps the first send under way while the other side looks for the callback.
    // If the row were removed only after the send, both could find it and send twice.
    h.chat.on("/api/v10/channels/42/messages", [](const SeenRequest&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return FakeResponse{200, "{\"id\":\"1\"}"};
    });
    auto queue = stores::MessageQueue::open(h.home.path());
    ASSERT_TRUE(queue);
    // The dispatcher runs in this process and reads the address from its environment; the options
    // in `QueueHome::run` cover only the command.
    ScopedEnv discord("VELLOMAR_DISCORD_API_BASE", h.chat.base_url());
    core::Runtime rt{2};
    gd::AgentDispatcher dispatcher(h.home.path(), gd::DispatchDeps{}, *queue);
    // The async policy forces a separate thread. A deferred call would run only at `get`, after
    // the retry had finished, and there would be no race to test.
    auto command = std::async(std::launch::async, [&] { return h.run({"reforward", "disc"}); });
    rt.block_on(dispatcher.retry_reinserted_callbacks());
    // Both sides must be done before counting. The command's exit status is left unchecked because
    // it depends on who won the claim.
    auto r = command.get();
    // Whoever loses the claim finds no callback: the command then synthesises none (no reply
    // channel is stored), so it reports the message as undeliverable rather than sending again.
    EXPECT_EQ(h.chat.requests().size(), 1u) << r.out << r.err;
    // The winner used up the row, and the loser must not have put one back, or a later retry would
    // send the answer again.
    EXPECT_EQ(h.count("SELECT COUNT(*) FROM delegation_callbacks"), "0");
}

}  // namespace
}  // namespace vellomar::test
