// A chat turn of a pooled agent under an OAuth account: its session starts with the agent's own
// prompt, and what belongs to this message alone (who writes, what is known of them, the chat's
// pinned task) is typed with the message, for every speaker of a group chat in turn.
#include "cli_runtime/pty_runtime.hpp"
#include "memory/sqlite_memory_engine.hpp"
#include "security/config_crypto.hpp"
#include "turn_fixture.hpp"

#include <mutex>

using namespace vellomar;

namespace {

class PooledTurn : public test::TurnFixture {
protected:
    PooledTurn() {
        agent({.name = "nova", .role = "main", .extra = "[runtime]\npty_pool_enabled = true\n"});
        home.write("inst/agents/nova/SOUL.md", "I am nova.");
        const auto sealed = security::encrypt_value("sk-ant-oat01-pooled-turn", inst);
        EXPECT_TRUE(sealed);
        home.write("inst/config.toml", fmt::format("[[accounts]]\nid = \"team\"\ntype = \"oauth\"\noauth_token_enc = \"{}\"\n", *sealed));
        for (const auto& [id, name] : {std::pair{"42", "Ann"}, std::pair{"43", "Ben"}})
            home.write(fmt::format("inst/shared/wiki/identity/people/{}.md", name),
                       fmt::format("---\nperson_id: {}\ndisplay_name: {}\nchannel_handles:\n  telegram: {}\n---\n", name, name, id));
        auto runtime = std::make_shared<cli_runtime::PtyRuntime>();
        runtime->init_with_spawner(inst, [this](const cli_runtime::AgentKey& key) {
            {
                std::lock_guard lock(mu);
                session_prompts.push_back(key.system_prompt);
            }
            cli_runtime::SpawnOpts o;
            o.agent_id = key.agent_id;
            o.program = (test::build_dir() / "tests/fakes/claude-tui").string();
            o.env = {{"FAKE_TUI_LOG", (home / "typed.log").string()}, {"CLAUDE_CONFIG_DIR", (home / "claude-config").string()}};
            return cli_runtime::PtySession::spawn(o);
        });
        runner.pty = runtime;
    }
    ~PooledTurn() override { runner.pty->pool()->shutdown_all(); }

    std::mutex mu;
    std::vector<std::string> session_prompts;
};

TEST_F(PooledTurn, EachMessageBringsItsOwnSenderFactsAndTaskAndTheSessionKeepsTheAgentsPrompt) {
    context().memory_db = inst / "memory.db";
    {
        auto engine = memory::SqliteMemoryEngine::open(*context().memory_db);
        ASSERT_TRUE(engine);
        ASSERT_TRUE((*engine)->store_fact("nova", "User prefers trains", "telegram", "-100", "telegram:-100"));
    }
    ASSERT_TRUE(sessions->get_or_create("telegram:-100", "nova"));
    ASSERT_TRUE(sessions->set_pinned("telegram:-100", "Plan a trip"));

    EXPECT_EQ(reply("Taipei please", "telegram:-100", "42"), "turn 1: <turn_context>");
    EXPECT_EQ(reply("and trains", "telegram:-100", "43"), "turn 2: <turn_context>");

    ASSERT_EQ(session_prompts.size(), 1u) << "one session for the chat";
    const auto& lasting = session_prompts[0];
    EXPECT_NE(lasting.find("I am nova."), std::string::npos) << lasting;
    for (const auto* per_turn : {"<sender>", "Key Facts", "Pinned Task Instructions"})
        EXPECT_EQ(lasting.find(per_turn), std::string::npos) << per_turn << " in " << lasting;

    // What each message was typed with (the fake logs a line feed as "\n").
    const auto typed = home.read("typed.log");
    std::vector<std::string> pastes;
    for (std::size_t at = typed.find("paste:"); at != std::string::npos; at = typed.find("paste:", at + 1))
        pastes.push_back(typed.substr(at, typed.find('\n', at) - at));
    ASSERT_EQ(pastes.size(), 2u) << typed;
    for (const auto& [paste, speaker, other] : {std::tuple{pastes[0], "Ann", "Ben"}, std::tuple{pastes[1], "Ben", "Ann"}}) {
        EXPECT_TRUE(paste.starts_with("paste:<turn_context>")) << paste;
        EXPECT_NE(paste.find(fmt::format("<display_name>{}</display_name>", speaker)), std::string::npos) << paste;
        EXPECT_EQ(paste.find(fmt::format("<display_name>{}</display_name>", other)), std::string::npos) << paste;
        EXPECT_NE(paste.find("## Key Facts About This User\\n- User prefers trains"), std::string::npos) << paste;
        EXPECT_NE(paste.find("## Pinned Task Instructions"), std::string::npos) << paste;
    }
    EXPECT_TRUE(pastes[1].ends_with("[sender_id: 43]\\nand trains")) << pastes[1];
    EXPECT_EQ(pastes[1].find("conversation_history"), std::string::npos) << "the live session is sent the new message alone";
}

}  // namespace
