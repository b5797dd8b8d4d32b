// The actions over a real message queue and a fake chat service: rendered prompts and texts, the
// skill file checks (a symlink out of SKILLS included), the refusals that queue or send nothing.
#include "fakes/fake_http_server.hpp"
#include "gateway/scheduling/autopilot_actions.hpp"
#include "stores/message_queue.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace vellomar::gateway::scheduling {
namespace {

using nlohmann::json;

// Runs automation actions through the executor that queue_actions builds over a temporary home
// directory and a real message queue. act parses an action and runs it as rule "Rule" with id "r1"
// against one task_created event titled "Fix login"; error turns the outcome into comparable text.
// Delegate and run_skill are judged by the rows that queued reads back, notify by the requests a
// local chat server recorded. Members initialize in declaration order, so home must stay ahead of
// queue, and both ahead of run.
class ActionsTest : public ::testing::Test {
protected:
    test::TempHome home;
    std::shared_ptr<stores::MessageQueue> queue = stores::MessageQueue::open(home.path()).value();
    ActionExecutor run = queue_actions(home.path(), queue);
    json fields = AutopilotEvent::task_created(json{{"title", "Fix login"}}).to_fields();

    std::expected<void, std::string> act(const char* action) { return run("r1", "Rule", json::parse(action), fields); }
    // Success comes back as "<ok>", so an action that should have been refused fails the
    // comparison instead of reading an error that does not exist.
    std::string error(const char* action) {
        auto r = act(action);
        return r ? std::string("<ok>") : r.error();
    }
    std::vector<stores::QueueMessage> queued() { return queue->pending_messages(100).value(); }
    void write(const std::filesystem::path& p, const std::string& text) {
        std::filesystem::create_directories(p.parent_path());
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the next action reads it.
        std::ofstream(p) << text;
    }
};

TEST_F(ActionsTest, DelegateAndRunSkillQueueRenderedPrompts) {
    ASSERT_TRUE(act(R"({"type":"delegate","target_agent":"qa","prompt":"Review {task.title}"})"));
    // The skill file has to exist before the run_skill action, because its text is copied into the
    // queued prompt.
    write(home.path() / "agents/qa/SKILLS/triage.md", "Sort it.");
    ASSERT_TRUE(act(R"({"type":"run_skill","target_agent":"qa","skill_name":"triage"})"));
    auto rows = queued();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].payload, "Review Fix login");
    EXPECT_EQ(rows[0].sender, "autopilot");
    EXPECT_EQ(rows[0].target, "qa");
    EXPECT_EQ(rows[0].origin_agent, "autopilot");
    // The prompt is the skill name, the file's text and the event's fields as compact JSON.
    // nlohmann::json sorts object keys, which is why "event" precedes "task" and the exact string
    // can be compared.
    EXPECT_EQ(rows[1].payload, "Execute skill `triage`:\n\nSort it.\n\nEvent context:\n"
                               R"({"event":"task_created","task":{"title":"Fix login"}})");
}

TEST_F(ActionsTest, RefusalsQueueNothing) {
    write(home.path() / "outside.md", "secret");
    std::filesystem::create_directories(home.path() / "agents/qa/SKILLS");
    // The link's own name passes the name check and the link sits inside SKILLS, so only resolving
    // it to its real target shows that it leads outside.
    std::filesystem::create_symlink(home.path() / "outside.md", home.path() / "agents/qa/SKILLS/link.md");
    // Made of plain letters only, so its length of 65 is what gets it refused as a target_agent.
    const std::string long_id(65, 'a');
    // An empty type, a type that is not a string and an action that is null all give the same
    // message. Errors about the type name the rule as "rule Rule/r1", while errors from a known
    // action's own fields do not. The escape message quotes the canonical path, so the expected
    // text is built with canonical too, in case the temporary directory itself lies behind a link.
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
    // rfind with position 0 tests for a prefix: it returns 0 only when the error starts with that
    // text. What follows the colon is left open, since system error wording differs between
    // platforms. The path is the unresolved one, as there is no file to resolve.
    EXPECT_EQ(error(R"({"type":"run_skill","target_agent":"qa","skill_name":"missing"})")
                  .rfind("canonicalize \"" + (home.path() / "agents/qa/SKILLS/missing.md").string() + "\": ", 0),
              0u);
    EXPECT_TRUE(queued().empty());

    // An executor can be built without a queue; the refusal comes only when an action needs one.
    // The delegate action here is otherwise valid, so the null queue is the only cause of the
    // error.
    auto no_queue = queue_actions(home.path(), nullptr);
    auto r = no_queue("r1", "Rule", json{{"type", "delegate"}, {"target_agent", "qa"}, {"prompt", "p"}}, fields);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "message queue not available");
}

TEST_F(ActionsTest, NotifySendsTheRenderedTextWithTheInstallationsToken) {
    test::FakeHttpServer chat;
    // Only the Discord path is given a scripted answer. The Telegram and LINE sends rely on the
    // server's default reply, which the actions take as success.
    chat.on("/api/v10/channels/42/messages", test::FakeResponse{403, "{}"});
    // The executor was built by the fixture before these variables were set, so the base addresses
    // must be read when an action runs. All three services point at one server, which lets the
    // test check the order of requests across them.
    test::ScopedEnv telegram("VELLOMAR_TELEGRAM_API_BASE", chat.base_url());
    test::ScopedEnv discord("VELLOMAR_DISCORD_API_BASE", chat.base_url());
    test::ScopedEnv line("VELLOMAR_LINE_API_BASE", chat.base_url());
    // Written after the executor was built as well, so tokens are looked up at the time of the
    // send.
    write(home.path() / "config.toml", "[channels]\ntelegram_bot_token = \"T0K\"\ndiscord_bot_token = \"D0K\"\n"
                                       "line_channel_token = \"L0K\"\n");

    ASSERT_TRUE(act(R"({"type":"notify","channel":"telegram","chat_id":"-100","text":"New: {task.title}"})"));
    ASSERT_TRUE(act(R"({"type":"notify","channel":"line","chat_id":"U1","text":"{task.title}"})"));
    // The error joins the service name, status code and reason phrase; the response body "{}"
    // plays no part in it.
    EXPECT_EQ(error(R"({"type":"notify","channel":"discord","chat_id":"42","text":"x"})"), "discord API 403 Forbidden");
    // An id that would change the request's address is refused before anything is sent.
    // An id the service would not read as its own is refused before anything is sent.
    const std::pair<const char*, const char*> refused[] = {
        {R"({"type":"notify","channel":"discord","chat_id":"42/../../x","text":"x"})",
         "channel_id contains invalid characters for discord: 42/../../x"},
        {R"({"type":"notify","channel":"telegram","chat_id":"12ab/../x","text":"x"})",
         "channel_id contains invalid characters for telegram: 12ab/../x"},
        {R"({"type":"notify","channel":"telegram","chat_id":"12ab","text":"x"})", "Telegram chat_id must be numeric, got: 12ab"},
        {R"({"type":"notify","channel":"line","chat_id":"U1?to=U2","text":"x"})",
         "channel_id contains invalid characters for line: U1?to=U2"},
    };
    // The character check comes before the numeric one: "12ab/../x" is refused for its characters,
    // while "12ab" passes that step and fails only as a Telegram number. "-100" above shows that a
    // leading minus is accepted.
    for (const auto& [action, text] : refused) EXPECT_EQ(error(action), text) << action;

    auto seen = chat.requests();
    // Three requests are the Telegram, LINE and Discord sends, the one answered with 403 included.
    // A fourth would mean that a refused id had reached the server.
    ASSERT_EQ(seen.size(), 3u);
    // Telegram carries the token in the path, whereas the LINE and Discord tokens travel in the
    // authorization header with the prefixes "Bearer" and "Bot".
    EXPECT_EQ(seen[0].path(), "/botT0K/sendMessage");
    EXPECT_EQ(seen[0].body, R"({"chat_id":"-100","text":"New: Fix login"})");
    EXPECT_EQ(seen[1].path(), "/v2/bot/message/push");
    EXPECT_EQ(seen[1].header("authorization"), "Bearer L0K");
    EXPECT_EQ(seen[1].body, R"({"messages":[{"text":"Fix login","type":"text"}],"to":"U1"})");
    EXPECT_EQ(seen[2].header("authorization"), "Bot D0K");
    EXPECT_EQ(seen[2].body, R"({"content":"x"})");
    EXPECT_TRUE(queued().empty());
}

// There is no config.toml at first, so a well-formed action on a known channel stops at the token
// lookup. Channel names are case-sensitive: "Telegram" is unsupported, while "telegram" gets as
// far as its missing token.
TEST_F(ActionsTest, NotifyRefusals) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"type":"notify","chat_id":"1","text":"t"})", "notify.channel required"},
        {R"({"type":"notify","channel":"telegram","chat_id":5,"text":"t"})", "notify.chat_id required"},
        {R"({"type":"notify","channel":"telegram","chat_id":"1"})", "notify.text required"},
        {R"({"type":"notify","channel":"Telegram","chat_id":"1","text":"t"})", "unsupported notify.channel: Telegram"},
        {R"({"type":"notify","channel":"slack","chat_id":"1","text":"t"})", "channels.slack_bot_token not configured"},
        {R"({"type":"notify","channel":"telegram","chat_id":"1","text":"t"})", "channels.telegram_bot_token not configured"},
    };
    for (const auto& [action, text] : cases) EXPECT_EQ(error(action), text) << action;
    // With a token present, slack passes the lookup that stopped it above and is refused at the
    // sending step, with a different message. The token check therefore comes before the check
    // that the channel can be sent to.
    write(home.path() / "config.toml", "[channels]\nslack_bot_token = \"S\"\n");
    EXPECT_EQ(error(R"({"type":"notify","channel":"slack","chat_id":"1","text":"t"})"), "unsupported channel: slack");
}

}  // namespace
}  // namespace vellomar::gateway::scheduling
