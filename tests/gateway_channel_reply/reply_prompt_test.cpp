#include "core/runtime.hpp"
#include "gateway/channel_reply/reply_prompt.hpp"
#include "gateway/prompt/prompt_minimal.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vellomar;
namespace chr = vellomar::gateway::channel_reply;
using vellomar::gateway::skill_lifecycle::CompressedSkill;

const std::string SEP = "\n\n---\n\n";
const std::string PEOPLE = "shared/wiki/identity/people/";

std::vector<std::string> split_parts(const std::string& prompt) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto at = prompt.find(SEP, start);
        out.push_back(prompt.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return out;
        start = at + SEP.size();
    }
}

agent::LoadedAgent make_agent(const test::TempHome& home) {
    agent::LoadedAgent a;
    a.config.agent.name = "ops";
    a.dir = home / "agents/ops";
    return a;
}

CompressedSkill skill(std::string name, std::string text, std::uint32_t full_tokens) {
    auto s = CompressedSkill::compress(name, text);
    s.full_tokens = full_tokens;
    return s;
}

TEST(ReplySystemPrompt, DefaultSentenceWhenThereIsNothingToSay) {
    test::TempHome home;
    const auto a = make_agent(home);
    EXPECT_EQ(chr::build_system_prompt({}), chr::DEFAULT_SYSTEM_PROMPT);
    EXPECT_EQ(chr::build_system_prompt({.agent = &a}), chr::DEFAULT_SYSTEM_PROMPT);
    EXPECT_EQ(chr::build_system_prompt({.agent = &a, .message = "hi"}), chr::DEFAULT_SYSTEM_PROMPT)
        << "a message with no compressed skills adds no skills section";
    EXPECT_EQ(chr::build_system_prompt({.pinned = "p", .sender_block = "<sender/>"}),
              "<sender/>" + SEP + gateway::prompt::pinned_instructions_section("p"))
        << "without an agent only sender, team and pinned remain";
}

TEST(ReplySystemPrompt, SectionsInOrder) {
    test::TempHome home;
    home.write("agents/ops/wiki/concepts/deploy.md", "---\ntitle: Deploy\nlayer: core\n---\nDeploy with care.\n");
    auto a = make_agent(home);
    a.soul = "I am ops";
    a.identity = "ID";
    a.contract.boundaries.must_not = {"leak"};
    chr::SystemPromptInputs in{.agent = &a,
                               .message = "deploy server",
                               .skills = {skill("dep", "deploy server", 5)},
                               .skill_token_budget = 100,
                               .team = {{"dev", "Dev Bot", "Developer"}},
                               .pinned = "keep it short",
                               .citation = {"ops", "telegram:1#t", "telegram:1"},
                               .sender_block = "<sender/>"};
    auto parts = split_parts(chr::build_system_prompt(in));
    ASSERT_EQ(parts.size(), 9u) << testing::PrintToString(parts);
    EXPECT_EQ(parts[0], "I am ops");
    EXPECT_EQ(parts[1], "ID");
    EXPECT_EQ(parts[2], agent::contract_to_prompt(a.contract));
    EXPECT_EQ(parts[3], "Available skills: dep");
    EXPECT_EQ(parts[4], "## Skill: dep\ndeploy server");
    EXPECT_EQ(parts[5], "<sender/>");
    EXPECT_EQ(parts[6], "## Your Team\nYou have the following sub-agents. Use `spawn_agent` or `send_to_agent` MCP tools to delegate "
                        "tasks to them.\n- **Dev Bot** (dev) — Developer\n");
    EXPECT_TRUE(parts[7].starts_with("## Wiki Knowledge\n")) << parts[7];
    EXPECT_NE(parts[7].find("Deploy with care."), std::string::npos) << parts[7];
    EXPECT_EQ(parts[8], gateway::prompt::pinned_instructions_section("keep it short"));

    // What a pooled session of the chat keeps: the same prompt without the sender, who changes
    // from message to message.
    auto lasting = split_parts(chr::build_reply_system_prompt(in).lasting);
    parts.erase(parts.begin() + 5);
    EXPECT_EQ(lasting.size(), parts.size());
    EXPECT_EQ(lasting, parts);
}

TEST(ReplySystemPrompt, SkillsWithinTheTokenBudget) {
    test::TempHome home;
    const auto a = make_agent(home);
    // Scores against "deploy server": 1.0, 1.0 (full layer) and 0.2 (summary layer).
    const std::vector<CompressedSkill> skills = {skill("costly", "deploy server", 50), skill("cheap", "server deploy", 5),
                                                 skill("logs", "deploy logs rotate nightly", 9)};
    struct Case {
        std::uint32_t budget;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {13, {"Available skills: costly, cheap, logs", "## Skill: cheap\nserver deploy", "## logs: deploy logs rotate nightly"}},
        {5, {"Available skills: costly, cheap, logs", "## Skill: cheap\nserver deploy"}},
        {0, {"Available skills: costly, cheap, logs"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(split_parts(chr::build_system_prompt({.agent = &a, .message = "deploy server", .skills = skills, .skill_token_budget = c.budget})),
                  c.want)
            << "budget " << c.budget;
    }
    // Without a message the agent's own skill files are packed by bytes.
    auto legacy = a;
    legacy.skills = {{"one", "first"}, {"two", "second"}};
    EXPECT_EQ(split_parts(chr::build_system_prompt({.agent = &legacy, .skills = skills})),
              (std::vector<std::string>{"## Skill: one\nfirst", "## Skill: two\nsecond"}));
}

TEST(ReplySystemPrompt, MinimalModeHandsOverWithSenderAndPinned) {
    test::TempHome home;
    auto a = make_agent(home);
    a.config.prompt.mode = core::PromptMode::Minimal;
    a.soul = "soul";
    const chr::SystemPromptInputs in{.agent = &a, .message = "x", .team = {{"dev", "Dev", "Developer"}}, .pinned = "p", .sender_block = "<s/>"};
    EXPECT_EQ(chr::build_system_prompt(in), gateway::prompt::build_minimal_system_prompt(a, "<s/>", "p"));
    EXPECT_EQ(chr::build_reply_system_prompt(in).lasting, gateway::prompt::build_minimal_system_prompt(a, "", "p"));
}

TEST(SenderBlock, PersonFromTheSharedWiki) {
    test::TempHome home;
    home.write(PEOPLE + "ann.md",
               "---\nperson_id: ann\ndisplay_name: 'Ann & \"Bo\"'\nroles: [lead, ops]\nproject_ids: [p<1>]\n"
               "channel_handles:\n  telegram: 42\n---\n");
    home.write(PEOPLE + "min.md", "---\nperson_id: min\ndisplay_name: Min\nchannel_handles:\n  webchat: w1\n---\n");
    core::Runtime rt(1);
    auto block = [&](std::string session, std::string user) {
        return rt.block_on(chr::build_sender_block(home.path(), std::move(session), std::move(user)));
    };
    EXPECT_EQ(block("telegram:123", "42"),
              "<sender>\n  <person_id>ann</person_id>\n  <display_name>Ann &amp; &quot;Bo&quot;</display_name>\n"
              "  <roles>lead, ops</roles>\n  <project_ids>p&lt;1&gt;</project_ids>\n  <channel>telegram</channel>\n"
              "  <source>wiki-cache</source>\n</sender>");
    EXPECT_EQ(block("webchat", "w1"),
              "<sender>\n  <person_id>min</person_id>\n  <display_name>Min</display_name>\n  <channel>webchat</channel>\n"
              "  <source>wiki-cache</source>\n</sender>")
        << "a session id without ':' names the channel whole";
    EXPECT_EQ(block("telegram:123", ""), "");
    EXPECT_EQ(block("telegram:123", "43"), "");
    EXPECT_EQ(block("discord:123", "42"), "") << "handles belong to their channel";
}

TEST(ReplyTokens, EstimateAndEscape) {
    struct Case {
        std::string_view text;
        std::uint32_t want;
    };
    for (auto [text, want] : {Case{"", 1}, {"hello", 3}, {"語語", 3}, {"、、、", 3}, {"ééé", 2}, {"\U00020000\U00020000", 3}})
        EXPECT_EQ(chr::estimate_tokens(text), want) << text;
    EXPECT_EQ(chr::xml_escape("\"&'<>x語"), "&quot;&amp;&apos;&lt;&gt;x語");
    EXPECT_EQ(chr::xml_escape(""), "");
}

}  // namespace
