// Chat commands: what each typed text parses to, and every reply, with the state the commands
// change (session rows, the voice set, failsafe levels) and the audit log `/replay` reads.
#include "agent/agent_registry.hpp"
#include "agent/fixtures.hpp"
#include "core/runtime.hpp"
#include "core/sqlite.hpp"
#include "gateway/chat/chat_commands.hpp"
#include "gateway/chat/session.hpp"
#include "security/circuit_breaker.hpp"
#include "security/failsafe.hpp"
#include "support/temp_home.hpp"

#include "core/computer_use_registry.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace vellomar;
using namespace gateway::chat;
using Cmd = ChatCommand::Kind;

namespace {

// Compares whole ChatCommand values, so the kind, the text argument and the count must all match.
// An empty ChatCommand is the answer for text that is no command, which includes ordinary talk
// such as "hello /status".
TEST(ChatCommandParse, TextsToCommands) {
    struct Case {
        std::string_view text;
        ChatCommand want;
    };
    // Outer spaces are dropped and letter case is ignored. A slash command ends at the first space
    // and the rest is its argument, so "/compact now" still compacts, while a safety word must be
    // the entire text and "!STOP now" is nothing. "/pair" needs an argument but "/model" does not.
    // A replay count that is no usable number becomes 5: 4294967296 is 2^32, which a 32-bit wrap
    // would turn into 0, a count that "/replay 0" really does give.
    const Case cases[] = {
        {"  /HELP  ", {Cmd::Help}},
        {"/h", {Cmd::Help}},
        {"/s", {Cmd::Status}},
        {"/status@my_bot", {}},
        {"/ status", {}},
        {"/", {}},
        {"hello /status", {}},
        {"/reset", {Cmd::New}},
        {"/cost", {Cmd::Usage}},
        {"/compact now", {Cmd::Compact}},
        {"/model", {Cmd::Model}},
        {"/m   claude-opus-4  ", {Cmd::Model, "claude-opus-4"}},
        {"/pair", {}},
        {"/pair 12 34", {Cmd::Pair, "12 34"}},
        {"/v", {Cmd::Voice}},
        {"/computer", {Cmd::Screenshot}},
        {"/computer maybe", {Cmd::Screenshot}},
        {"/ss", {Cmd::Screenshot}},
        {"/computer ON", {Cmd::ComputerOn}},
        {"/Computer off", {Cmd::ComputerOff}},
        {"/pause", {Cmd::Pause}},
        {"/resume", {Cmd::Resume}},
        {"/stop", {Cmd::Stop}},
        {"/replay", {Cmd::Replay, std::nullopt, 5}},
        {"/replay many", {Cmd::Replay, std::nullopt, 5}},
        {"/replay -3", {Cmd::Replay, std::nullopt, 5}},
        {"/replay 4294967296", {Cmd::Replay, std::nullopt, 5}},
        {"/replay +20", {Cmd::Replay, std::nullopt, 20}},
        {"/replay 0", {Cmd::Replay, std::nullopt, 0}},
        {"/status\u3000extra", {Cmd::Status}},  // an ideographic space ends the word too
        {"!stop", {Cmd::SafetyStop}},
        {"  !STOP ALL ", {Cmd::SafetyStopAll}},
        {"!STOP now", {}},
        {"!停止", {Cmd::SafetyStop}},
        {"!緊急停止", {Cmd::SafetyStop}},
        {"!全部停止", {Cmd::SafetyStopAll}},
        {"!繼續", {Cmd::SafetyResume}},
        {"!Resume", {Cmd::SafetyResume}},
        {"!狀態", {Cmd::SafetyStatus}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_command(c.text), c.want) << c.text;

    // Only the stop list is set here. Matching still ignores case, since the configured "!halt" is
    // met by the typed "!HALT".
    security::SafetyWordsConfig custom;
    custom.stop = {"!halt"};
    EXPECT_EQ(parse_command("!HALT", &custom), ChatCommand{Cmd::SafetyStop});
    EXPECT_EQ(parse_command("!STOP", &custom), ChatCommand{}) << "the configured words replace the defaults";
}

// The one table: no word names two rows in a chat, every row a chat offers can be run there,
// and the web chat and the Telegram bot list the same commands.
TEST(ChatCommandTable, WordsAreUniquePerChatAndTheHelpIsShared) {
    for (auto chat : {ChatKind::WebChat, ChatKind::Telegram, ChatKind::Discord}) {
        // A fresh set for each chat, because the same word may be offered in several chats and
        // only a repeat within one is an error.
        std::set<std::string_view> seen;
        for (const auto& row : chat_command_table()) {
            EXPECT_NE(row.handler, nullptr) << row.name;
            for (auto word : {row.name, row.aliases[0], row.aliases[1]}) {
                // Unused alias slots are empty strings, and words with an exclamation mark are
                // left out of this lookup.
                if (word.empty() || word.starts_with('!')) continue;
                const auto* found = find_chat_command(word, chat);
                // A null result means that this chat does not offer the row, which is allowed; the
                // row is then skipped for this chat.
                if (found == nullptr) continue;
                // Compares addresses, so the lookup must return a pointer into the table itself
                // and not a copy. If two rows shared a word, the lookup would give one of them and
                // the check would fail at the other; the set below catches a word repeated inside
                // a single row.
                EXPECT_EQ(found, &row) << word;
                EXPECT_TRUE(seen.insert(word).second) << word << " names two rows";
            }
        }
    }
    EXPECT_EQ(help_text(ChatKind::Telegram), help_text(ChatKind::WebChat));
    EXPECT_EQ(find_chat_command("voice", ChatKind::Discord), nullptr) << "Discord sends no audio";
    EXPECT_EQ(find_chat_command("ask", ChatKind::WebChat), nullptr) << "in the web chat every text is for the agent";
    // The parse cases accept "/Computer off", yet the lookup for a Telegram word does not fold
    // case.
    EXPECT_EQ(find_chat_command("Status", ChatKind::Telegram), nullptr) << "a bot's words are exact";
    EXPECT_EQ(find_chat_command("reset", ChatKind::Telegram)->kind, Cmd::New);
}

TEST(ChatCommandParse, IsCommand) {
    for (std::string_view yes : {"/status", " /x ", "!STOP", "!?", "!停止"}) EXPECT_TRUE(is_command(yes)) << yes;
    for (std::string_view no : {"/1", "/", "!", "! stop", "", "   ", "hello", "/\u00e9"}) EXPECT_FALSE(is_command(no)) << no;
}

// Drives commands end to end: run() parses the text, hands it to handle_command with ctx and
// blocks until the reply is ready. GoogleTest builds a new fixture for each test, so the database,
// the voice set and the failsafe levels start fresh. Tests swap fields of ctx between calls to
// reach other branches.
class ChatCommands : public ::testing::Test {
protected:
    // Default member initializers have run before this body, so registries_ is already 0 when
    // registry_of uses it. GoogleTest's ASSERT macros cannot be used in a constructor, hence
    // EXPECT.
    ChatCommands() {
        auto sessions = gateway::chat::SessionManager::open(home / "sessions.db");
        EXPECT_TRUE(sessions);
        ctx.home = home.path();
        ctx.sessions = *sessions;
        ctx.registry = registry_of({});
        ctx.voice_reply_chats = std::make_shared<VoiceReplyChats>();
        // The lambda holds its own shared_ptr to the clock value, so the manager reads the time
        // the fixture owns instead of the real one. No test moves it, which keeps elapsed times in
        // replies at zero.
        ctx.failsafe = std::make_shared<security::FailsafeManager>(security::FailsafeConfig{}, [now = now] { return *now; });
        ctx.breakers =
            std::make_shared<security::CircuitBreakerRegistry>(security::CircuitBreakerConfig{}, [now = now] { return *now; });
        ctx.version = "1.2.3";
    }

    // Writes one agent.toml per spec and scans the directory. Every call takes a new numbered
    // directory, so a later registry does not see agents written for an earlier one: the
    // constructor uses agents0, and the first call in a test uses agents1.
    std::shared_ptr<const agent::AgentRegistry> registry_of(const std::vector<test::AgentSpec>& agents) {
        const auto dir = home / ("agents" + std::to_string(registries_++));
        std::filesystem::create_directories(dir);
        // The path is turned into one relative to the home, such as agents1/bob/agent.toml,
        // because that is the form the test passes to home.write.
        for (const auto& a : agents) home.write(std::filesystem::relative(dir / a.name / "agent.toml", home.path()).string(), test::agent_toml(a));
        auto r = std::make_shared<agent::AgentRegistry>(dir);
        EXPECT_TRUE(r->scan());
        return r;
    }

    // Defaults to a caller without rights, in chat webchat:s1, talking to bob. No safety
    // configuration is passed to the parser, so the default safety words apply.
    std::string run(std::string_view text, bool privileged = false, std::string session = "webchat:s1",
                    std::string agent = "bob") {
        return rt.block_on(handle_command(parse_command(text), std::move(session), std::move(agent), ctx, privileged));
    }

    test::TempHome home;
    core::Runtime rt{2};
    // Shared with the failsafe manager and the breaker registry, so both would see a change made
    // through this pointer.
    std::shared_ptr<core::MonoTime> now = std::make_shared<core::MonoTime>();
    CommandContext ctx;
    int registries_ = 0;
};

TEST_F(ChatCommands, FixedReplies) {
    const std::string help = run("/help");
    // The size is in bytes, not characters, so emoji and Chinese text count several times. Any
    // edit to the help text has to change this number too.
    EXPECT_EQ(help.size(), 535u);
    EXPECT_EQ(help, help_text(ChatKind::WebChat));
    EXPECT_TRUE(help.starts_with("📖 *Available Commands*\n\n`/status` — Agent status and session info\n"));
    EXPECT_TRUE(help.ends_with("`!STATUS` / `!狀態` — Check safety status"));
    struct Case {
        std::string_view text, reply;
    };
    // The pause and stop replies depend on no computer use session being registered for webchat:s1
    // while this test runs.
    for (auto [text, reply] : {
             Case{"/usage", "💰 Usage tracking is available in the Dashboard → Usage page."},
             Case{"/pair 1234", "ℹ️ Pairing verification is managed via the Dashboard → Security page."},
             Case{"/ss", "📸 截圖指令已接收（需要 active computer use session）"},
             Case{"/computer on", "🖥️ Computer Use 已啟用（本次 session）"},
             Case{"/computer off", "🖥️ Computer Use 已關閉"},
             Case{"/pause", "ℹ️ 此對話沒有進行中的電腦操作 session"},
             Case{"/stop", "ℹ️ 此對話沒有進行中的電腦操作 session"},
         }) {
        EXPECT_EQ(run(text), reply) << text;
    }
}

TEST_F(ChatCommands, PauseResumeAndStopActOnTheSessionsOfTheirOwnChat) {
    // This registry is reached through a free function and is not part of the fixture, so what a
    // test registers outlives it unless it is removed again.
    auto& registry = core::computer_use::session_registry();
    auto mine = std::make_shared<core::computer_use::SessionControl>();
    auto theirs = std::make_shared<core::computer_use::SessionControl>();
    // The third argument ties the control to a chat. Commands run as webchat:s1 by default, so
    // only the first control should react.
    ASSERT_TRUE(registry.register_session("cu-mine", mine, "webchat:s1"));
    ASSERT_TRUE(registry.register_session("cu-theirs", theirs, "telegram:9"));
    EXPECT_EQ(run("/pause"), "⏸ Computer Use session 已暫停。發送 /resume 繼續");
    EXPECT_TRUE(mine->paused.load());
    EXPECT_EQ(run("/resume"), "▶️ Computer Use session 已恢復");
    EXPECT_FALSE(mine->paused.load());
    EXPECT_EQ(run("/stop"), "🛑 Computer Use session 已終止");
    EXPECT_TRUE(mine->stopped.load());
    EXPECT_FALSE(theirs->paused.load() || theirs->stopped.load()) << "another chat's session is not touched";
    // Without this removal a later test in the same process would find a session for webchat:s1,
    // and the fixed "no session" replies would no longer hold.
    registry.unregister_session("cu-mine");
    registry.unregister_session("cu-theirs");
}

TEST_F(ChatCommands, StatusAndModelDescribeTheAgent) {
    test::AgentSpec alice{"alice", "main"};
    test::AgentSpec bob{"bob", "team-leader"};
    bob.status = "paused";
    // Replaces the constructor's empty registry with two agents, so that the named agent and the
    // fallback can be told apart.
    ctx.registry = registry_of({alice, bob});
    ctx.channel_status = [] { return std::vector<ChannelLink>{{"telegram", true}, {"line", false}}; };

    const auto status = run("/status", false, "webchat:s1", "bob");
    // Returns the stored row, whose last_active is then used to build the expected reply. The time
    // cannot be written as a literal because it is taken when the row is made.
    auto session = ctx.sessions->get_or_create("webchat:s1", "bob");
    ASSERT_TRUE(session) << "/status creates the session";
    EXPECT_EQ(status, fmt::format("📊 *Status*\nAgent: bob\nRole: TeamLeader\nStatus: Paused\nModel: `p`\nTokens: 0\nLast "
                                  "active: {}\nChannels: 🟢 telegram, 🔴 line\nVersion: v1.2.3",
                                  session->last_active));
    // Uses another chat because webchat:s1 now belongs to bob, and a session refuses any other
    // agent.
    EXPECT_NE(run("/status", false, "webchat:s2", "ghost").find("Agent: alice\nRole: Main\nStatus: Active\n"), std::string::npos)
        << "an unknown agent id falls back to the main agent";

    EXPECT_EQ(run("/model"), "🤖 Current model: `p`");
    EXPECT_EQ(run("/model opus"), "🔄 Current model: `p`\nRequested: `opus`\n⚠️ Model switching via chat is read-only. "
                                  "Update `agent.toml [model] preferred` to change.");

    // Nobody registered, no channels, and a session owned by another agent.
    ctx.registry = registry_of({});
    // With no callback set, the channel line reads "none" and the command still answers.
    ctx.channel_status = nullptr;
    // The row of webchat:s1 is bob's, so carol gets no session. One "Session: N/A" line then takes
    // the place of the token and last active lines, and the rest of the reply is still given.
    EXPECT_EQ(run("/status", false, "webchat:s1", "carol"),
              "📊 *Status*\nAgent: Unknown\nRole: N/A\nStatus: N/A\nModel: `N/A`\nSession: N/A\nChannels: none\nVersion: v1.2.3");
    EXPECT_EQ(run("/model"), "⚠️ No agent found.");
}

TEST_F(ChatCommands, NewCompactAndVoiceChangeState) {
    auto& sessions = *ctx.sessions;
    ASSERT_TRUE(sessions.get_or_create("webchat:s1", "bob"));
    // The two messages carry 120 and 80 tokens, which make the 200 that the compact reply reports
    // as saved.
    ASSERT_TRUE(sessions.append_message("webchat:s1", "user", "hello", 120));
    ASSERT_TRUE(sessions.append_message("webchat:s1", "assistant", "hi", 80));

    EXPECT_EQ(run("/compact"), "🗜️ Session compressed. Saved ~200 tokens.");
    auto left = sessions.get_messages("webchat:s1");
    ASSERT_TRUE(left);
    // The history is not left empty: the fixed notice replaces both messages.
    ASSERT_EQ(left->size(), 1u);
    EXPECT_EQ(left->front().content, gateway::chat::FORCE_COMPRESS_TEXT);

    EXPECT_EQ(run("/new"), "✅ Session cleared. Starting fresh!");
    EXPECT_TRUE(sessions.get_messages("webchat:s1")->empty());

    // The same command turns voice on and off, separately for each chat. Chat s1 goes on, s2 goes
    // on, and the second call from s1 turns only s1 off.
    EXPECT_EQ(run("/voice"), "🔊 Voice mode ON — next replies will be sent as audio.");
    EXPECT_TRUE(ctx.voice_reply_chats->contains("webchat:s1"));
    EXPECT_EQ(run("/v", false, "webchat:s2"), "🔊 Voice mode ON — next replies will be sent as audio.");
    EXPECT_EQ(run("/voice"), "🔇 Voice mode OFF — replies will be sent as text.");
    EXPECT_FALSE(ctx.voice_reply_chats->contains("webchat:s1"));

    // A store that fails answers with its error and logs it.
    auto db = core::Db::open(home / "sessions.db");
    // The table is dropped through a second connection to the same file, so the store held by ctx
    // meets the error at its next statement on that table.
    ASSERT_TRUE(db->exec("DROP TABLE session_messages"));
    // The capture must exist before the failing commands run, since the log lines are checked
    // afterwards.
    log::Capture cap;
    // Only the start of the reply is compared; what follows the prefix comes from the database
    // error.
    EXPECT_TRUE(run("/new").starts_with("⚠️ Failed to clear session: gateway error: ")) << run("/new");
    EXPECT_TRUE(cap.contains("Failed to clear session"));
    EXPECT_TRUE(run("/compact").starts_with("⚠️ Compression failed: gateway error: "));
    EXPECT_TRUE(cap.contains("Failed to compress session: gateway error: "));
}

TEST_F(ChatCommands, SafetyWords) {
    auto& failsafe = *ctx.failsafe;
    const std::string denied = "⚠️ Permission denied. Only admins can use safety stop/resume commands.";
    using security::FailsafeLevel;
    // Without rights: the stop word stops this chat, the stop-all word too (and nothing else),
    // and the resume word lifts only what a chat's stop word did.
    EXPECT_EQ(run("!STOP", false), "🛑 Agent stopped. Use `!RESUME` to restart.");
    EXPECT_EQ(failsafe.get_level("webchat:s1"), FailsafeLevel::L4);
    EXPECT_EQ(run("!RESUME", false), "✅ Agent resumed. Normal operation restored.");
    EXPECT_EQ(failsafe.get_level("webchat:s1"), FailsafeLevel::L0);
    // Without rights the stop-all word shrinks to this chat. The reply says so, and the global
    // scope has to stay at L0.
    EXPECT_EQ(run("!STOP ALL", false), "🛑 Agent stopped (scope). Global stop requires admin — use chat command.");
    EXPECT_EQ(failsafe.get_level("webchat:s1"), FailsafeLevel::L4);
    EXPECT_EQ(failsafe.get_level(security::GLOBAL_SCOPE), FailsafeLevel::L0);
    EXPECT_EQ(run("!RESUME", false), "✅ Agent resumed. Normal operation restored.");
    EXPECT_EQ(failsafe.get_level("webchat:s1"), FailsafeLevel::L0);
    // This level was not set by a stop word, so a caller without rights may not lift it, although
    // it is lower than the L4 lifted above.
    failsafe.set_level("webchat:s1", FailsafeLevel::L2, "circuit breaker: frequency anomaly");
    EXPECT_EQ(run("!RESUME", false), denied);
    EXPECT_EQ(failsafe.get_level("webchat:s1"), FailsafeLevel::L2);
    // Clears the chat directly, so that the next refusal can come only from the global halt.
    failsafe.resume("webchat:s1");
    failsafe.force_halt(security::GLOBAL_SCOPE, "operator");
    EXPECT_EQ(run("!RESUME", false), denied);
    EXPECT_EQ(failsafe.get_level(security::GLOBAL_SCOPE), FailsafeLevel::L4);
    // Lifts the halt that the refused command left in place; otherwise the status below would not
    // read as normal.
    failsafe.resume(security::GLOBAL_SCOPE);
    EXPECT_EQ(run("!STATUS", false),
              "🔒 *Safety Status*\n\nScope: webchat:s1\nLevel: L0 (Normal)\nAll systems operational.\n\nCircuit Breaker: Closed");

    EXPECT_EQ(run("!STOP", true), "🛑 Agent stopped. Use `!RESUME` to restart.");
    EXPECT_EQ(failsafe.get_level("webchat:s1"), security::FailsafeLevel::L4);
    // "Since: 0s ago" is exact because the fixture's clock stands still. The reason records the
    // safety word that caused the stop. Reading the status needs no rights.
    EXPECT_EQ(run("!狀態"), "🔒 *Safety Status*\n\nScope: webchat:s1\nLevel: L4 (Halted)\nSince: 0s ago\nReason: safety word: "
                           "!STOP\n\nCircuit Breaker: Closed");
    EXPECT_EQ(run("!RESUME", true), "✅ Agent resumed. Normal operation restored.");
    EXPECT_EQ(failsafe.get_level("webchat:s1"), security::FailsafeLevel::L0);

    // Puts another chat at L2, so that the global stop has a scope to raise besides the global
    // one.
    failsafe.set_level("webchat:other", security::FailsafeLevel::L2, "breaker");
    EXPECT_EQ(run("!STOP ALL", true), "🛑 EMERGENCY STOP — all agents halted. Use `!RESUME` to restart.");
    EXPECT_EQ(failsafe.get_level(security::GLOBAL_SCOPE), security::FailsafeLevel::L4);
    EXPECT_EQ(failsafe.get_level("webchat:other"), security::FailsafeLevel::L4) << "every scope not at L0 is halted too";
    EXPECT_NE(run("!STATUS").find("\n\n⚠️ GLOBAL HALT is active.\n\nCircuit Breaker: Closed"), std::string::npos);
    // One resume by an admin from webchat:s1 also lifts the global halt, and the reply differs
    // from a plain resume to say so.
    EXPECT_EQ(run("!RESUME", true), "✅ Agent resumed. Global halt also cleared.");
    EXPECT_EQ(failsafe.get_level(security::GLOBAL_SCOPE), security::FailsafeLevel::L0);

    // The breaker registry is optional: without it the status only loses its last section. The
    // failsafe manager is not, and without it all four words get the same answer.
    ctx.breakers = nullptr;
    EXPECT_EQ(run("!STATUS"), "🔒 *Safety Status*\n\nScope: webchat:s1\nLevel: L0 (Normal)\nAll systems operational.");
    ctx.failsafe = nullptr;
    // Run with rights, so that a permission refusal cannot be the answer instead.
    for (auto word : {"!STOP", "!STOP ALL", "!RESUME", "!STATUS"})
        EXPECT_EQ(run(word, true), "⚠️ Failsafe system not initialized.") << word;
}

TEST_F(ChatCommands, ReplayShowsTheAgentsLatestAuditEntries) {
    EXPECT_EQ(run("/replay"), "📭 沒有找到截圖記錄") << "no audit file yet";
    // Builds one log line. The doubled braces are literal braces to fmt, and shot is inserted as
    // raw JSON, so the caller passes either null or a string with its own quotes.
    auto line = [](std::string_view ts, std::string_view agent, std::string_view action, std::string_view shot) {
        return fmt::format(R"({{"_prev_hash":"{}","action":"{}","agent_id":"{}","details":null,"domain":null,"screenshot_path":{},"tier":"L5a","timestamp":"{}","url":null}})",
                           std::string(64, '0'), action, agent, shot, ts) +
               "\n";
    };
    // Of these lines only three count for bob: click 1, click 2 and scroll. Alice's entry belongs
    // to another agent, the plain text and the line with "action" twice are not accepted, and the
    // blank line holds nothing.
    home.write("audit/browser/audit.jsonl",
               line("2025-06-01T08:15:30.123456Z", "bob", "click 1", "null") +
                   line("2025-06-01T09:00:00+08:00", "alice", "type", "null") + "not json\n\n" +
                   R"({"action":"dup","action":"dup","agent_id":"bob","details":null,"tier":"L5a","timestamp":"2025-06-01T08:00:00Z"})" "\n" +
                   line("2025-06-01T10:16:00+02:00", "bob", "click 2", R"("/h/a.png")") +
                   line("2025-06-01T23:59:59Z", "bob", "scroll", "null"));
    log::Capture cap;
    // The newest two entries are kept but shown oldest first. Times are printed in UTC, so
    // 10:16:00+02:00 becomes 08:16:00.
    EXPECT_EQ(run("/replay 2"), "📸 最近 2 筆操作記錄：\n• 08:16:00 [L5a] click 2 [截圖: /h/a.png]\n• 23:59:59 [L5a] scroll");
    EXPECT_TRUE(cap.contains("skipping malformed audit line"));
    // The default of 5 is an upper limit, so three entries are shown as three. The fraction in
    // 08:15:30.123456 is dropped.
    EXPECT_EQ(run("/replay"), "📸 最近 3 筆操作記錄：\n• 08:15:30 [L5a] click 1\n• 08:16:00 [L5a] click 2 [截圖: /h/a.png]\n• "
                              "23:59:59 [L5a] scroll")
        << "the repeated-member line is not an entry";
    EXPECT_EQ(run("/replay 0"), "📭 沒有找到截圖記錄");

    // A file that cannot be read at all.
    home.write("audit/browser/audit.jsonl", line("2025-06-01T08:15:30Z", "bob", "click", "null") + "\xff\xfe\n");
    EXPECT_EQ(run("/replay"), "⚠️ 讀取審計記錄失敗：audit I/O error: stream did not contain valid UTF-8");
    EXPECT_TRUE(cap.contains("Failed to read audit log"));
}

}  // namespace
