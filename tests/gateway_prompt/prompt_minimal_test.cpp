/*
 * Checks how a minimal system prompt is put together from an agent's texts, and the helpers that
 * watch or limit prompt size. The builder tests start from a nearly empty agent, add parts and
 * compare the whole prompt, so both order and separators are pinned. The other tests cover the
 * size breakdown in the log, the input token limit read from an agent's TOML file, and the choice
 * of skills under a byte budget. Sizes are set right at or just past a limit where the exact edge
 * matters.
 */
#include "core/log.hpp"
#include "gateway/prompt/prompt_audit.hpp"
#include "gateway/prompt/prompt_minimal.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vellomar;
namespace pm = vellomar::gateway::prompt;
namespace pa = vellomar::gateway::prompt;

constexpr std::string_view SOUL_NOTE = "[truncated for minimal mode; full SOUL available via shared_wiki_read]";

// Sets the name and the mode alone, so soul, identity and contract add nothing until a test fills
// them in.
agent::LoadedAgent minimal_agent() {
    agent::LoadedAgent a;
    a.config.agent.name = "mini";
    a.config.prompt.mode = core::PromptMode::Minimal;
    return a;
}

// Joins with the real separator constant, placed between items and not after the last, so the
// expected prompts follow a change to it.
std::string parts(std::initializer_list<std::string_view> items) {
    std::string out;
    for (auto p : items) {
        if (!out.empty()) out += pa::PROMPT_PART_SEPARATOR;
        out += p;
    }
    return out;
}

TEST(MinimalPrompt, RetrievalToolsAloneWhenTheAgentHasNothing) {
    // Pins the length of a fixed text that goes into each minimal prompt below; an edit to that
    // text must update this number.
    EXPECT_EQ(pm::ACTIVE_RETRIEVAL_TOOLS.size(), 756u);
    EXPECT_EQ(pm::build_minimal_system_prompt(minimal_agent(), "", ""), pm::ACTIVE_RETRIEVAL_TOOLS);
}

TEST(MinimalPrompt, PartsInOrderWithTheirCaps) {
    auto a = minimal_agent();
    a.config.prompt.minimal_core_kb = 1;
    // The cap is 2048 bytes and would fall inside the three-byte character that starts at 2046.
    // The cut therefore moves back to 2046 and leaves no broken UTF-8.
    a.identity = std::string(2046, 'i') + "語";  // 2049 bytes, the last character straddling the cap
    a.contract.boundaries.must_not = {"leak"};
    // Rendered by the production function, so this test checks where the contract stands in the
    // prompt and not how it is worded.
    const std::string contract = agent::contract_to_prompt(a.contract);

    // Exactly the 1 KB set above, so the soul goes in whole and without a note.
    a.soul = std::string(1024, 's');
    EXPECT_EQ(pm::build_minimal_system_prompt(a, "<sender/>", "ship it"),
              parts({a.soul.value(), std::string(2046, 'i'), contract, "<sender/>", pm::ACTIVE_RETRIEVAL_TOOLS,
                     "## Pinned Task Instructions\nThe user's core task requirements (ALWAYS follow these throughout the "
                     "conversation):\nship it"}));

    // One byte over: the text is cut to 1024 bytes and the note follows after a blank line, within
    // the same part.
    a.soul = std::string(1025, 's');
    EXPECT_TRUE(pm::build_minimal_system_prompt(a, "", "").starts_with(std::string(1024, 's') + "\n\n" + std::string(SOUL_NOTE) +
                                                                       std::string(pa::PROMPT_PART_SEPARATOR) + std::string(2046, 'i')));

    // Zero does not mean unlimited. No byte of the soul is kept, but the note still goes in, so
    // the model learns that there is more to read.
    a.config.prompt.minimal_core_kb = 0;
    a.identity.reset();
    a.contract = {};
    EXPECT_EQ(pm::build_minimal_system_prompt(a, "", ""), parts({"\n\n" + std::string(SOUL_NOTE), pm::ACTIVE_RETRIEVAL_TOOLS}));
}

TEST(PromptBreakdown, LoggedFromTheThreshold) {
    log::set_filter(*log::Filter::parse("info"));
    {
        log::Capture logs;
        // 49,000 + 999 is one below the threshold and stays silent; the second call reaches
        // exactly 50,000 and is logged.
        pa::maybe_log_breakdown("a", "channel_reply", {{"soul", 49'000}, {"wiki", 999}}, 50'000);
        EXPECT_FALSE(logs.contains("System prompt section breakdown"));
    }
    log::Capture logs;
    pa::maybe_log_breakdown("a", "channel_reply", {{"soul", 49'000}, {"wiki", 1'000}}, 50'000);
    EXPECT_TRUE(logs.contains("System prompt section breakdown"));
    EXPECT_TRUE(logs.contains("soul=49000,wiki=1000"));
    EXPECT_TRUE(logs.contains("50000"));
    // The checks above are EXPECTs, which do not leave the test on failure, so the shared filter
    // is put back even when one fails.
    log::set_filter(*log::Filter::parse("warn"));
}

TEST(InputTokenBudget, OnlyANonNegativeInteger) {
    test::TempHome home;
    struct Case {
        std::optional<std::string> toml;
        std::optional<std::uint64_t> want;
    };
    // Zero is a real limit and differs from no limit. A negative number, a string, a fraction, a
    // key outside [budget], a broken file and a missing one all read as no limit, without an
    // error.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"[budget]\nmax_input_tokens = 1200\n", 1200},
        {"[budget]\nmax_input_tokens = 0\n", 0},
        {"[budget]\nmax_input_tokens = -1\n", std::nullopt},
        {"[budget]\nmax_input_tokens = \"1200\"\n", std::nullopt},
        {"[budget]\nmax_input_tokens = 1.5\n", std::nullopt},
        {"[budget]\nother = 3\n", std::nullopt},
        {"max_input_tokens = 5\n", std::nullopt},
        {"[budget\nmax_input_tokens = 5\n", std::nullopt},
    };
    for (const auto& c : cases) {
        // Clears the previous case's file, so that a case without TOML really meets a missing one.
        // Removing a file that does not exist is not an error.
        std::filesystem::remove(home / "agents/a/agent.toml");
        if (c.toml) home.write("agents/a/agent.toml", *c.toml);
        EXPECT_EQ(pa::read_max_input_tokens(home / "agents/a"), c.want) << c.toml.value_or("(missing)");
    }
}

TEST(LegacySkills, LaterSmallerSkillsStillFitAndTheNoteCountsTheRest) {
    std::vector<std::pair<std::string, std::string>> skills = {{"a", std::string(50, 'x')}, {"big", std::string(200, 'y')}, {"c", "z"}};
    // The blocks for a and c are 62 and 13 bytes, 75 together. The 200-byte body between them
    // cannot fit, but it is passed over and does not end the selection.
    auto fit = pa::budgeted_legacy_skills(skills, 100);
    EXPECT_EQ(fit.blocks, (std::vector<std::string>{"## Skill: a\n" + std::string(50, 'x'), "## Skill: c\nz"}));
    EXPECT_EQ(fit.note, "## Skills truncated (1)\n[big] omitted to keep system prompt under 100 bytes — narrow the agent's skill "
                        "set or migrate to progressive skill injection (channel_reply path) for relevance-ranked selection.");

    auto omitted = [](int n) {
        std::vector<std::pair<std::string, std::string>> many;
        for (int i = 0; i < n; ++i) many.emplace_back("s" + std::to_string(i), "body");
        // The four-byte bodies alone would fit into 5 bytes; their headings count as well, so each
        // skill is left out. value() throws if no note was made.
        return pa::budgeted_legacy_skills(many, 5).note.value();
    };
    // The heading gives the full number left out, while the list stops after ten names and sums up
    // the rest. With exactly ten there is no "and more" suffix.
    EXPECT_TRUE(omitted(12).starts_with("## Skills truncated (12)\n[s0, s1, s2, s3, s4, s5, s6, s7, s8, s9 (and 2 more)] omitted"))
        << omitted(12);
    EXPECT_TRUE(omitted(10).starts_with("## Skills truncated (10)\n[s0, s1, s2, s3, s4, s5, s6, s7, s8, s9] omitted")) << omitted(10);
    EXPECT_FALSE(pa::budgeted_legacy_skills({{"a", "b"}}, 100).note);
}

}  // namespace
