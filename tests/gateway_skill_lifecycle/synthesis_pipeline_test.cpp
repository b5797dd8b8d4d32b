#include "gateway/skill_lifecycle/synthesis_pipeline.hpp"

#include "core/runtime.hpp"
#include "core/time.hpp"
#include "fakes/messages_api_fake.hpp"
#include "gateway/model/direct_api.hpp"
#include "security/config_crypto.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

namespace vellomar::gateway::skill_lifecycle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view KEY = "sk-test-synthesis";

class SynthesisPipeline : public ::testing::Test {
protected:
    test::TempHome home;
    fs::path events = home / "events";
    test::ScopedEnv events_env{"EVOLUTION_EVENTS_DIR", events.string()};
    test::ScopedEnv key_env{"ANTHROPIC_API_KEY", std::nullopt};
    test::FakeHttpServer api;
    model::Endpoint endpoint{api.base_url()};
    core::Runtime rt{2};

    void SetUp() override { test::answer_synthesis_prompts(api); }

    // One successful generation event an hour ago per agent: one window each, all scoring 0.525.
    void seed(std::initializer_list<std::string_view> agents) {
        const auto at = core::to_rfc3339(core::now_utc() - 1h);
        std::string text;
        for (const auto agent : agents) {
            text += fmt::format(
                R"({{"timestamp":"{}","event_type":"gvu_generation","agent_id":"{}","skill_id":null,"generation":1,"outcome":"success","trigger_signal":null,"metadata":{{}}}})",
                at, agent);
            text += "\n";
        }
        home.write("events/" + core::utc_date(core::now_utc()) + ".jsonl", text);
    }

    PipelineConfig config(bool dry_run, bool keep_all = false) {
        auto c = PipelineConfig::defaults(home.path());
        c.dry_run = dry_run;
        if (!dry_run) c.api_key = std::string(KEY);
        if (keep_all) c.scorer.top_percentile = 1.0;
        return c;
    }

    PipelineRun run_pipeline(PipelineConfig c) { return rt.block_on(run(std::move(c), {&endpoint, nullptr})); }

    fs::path agent_skills() const { return home / "agents/vellomar-eng-agent/SKILLS"; }
};

TEST_F(SynthesisPipeline, ADryRunScoresAndTouchesNothing) {
    seed({"a1", "a2", "a3", "a4", "a5", "a6", "a7"});
    const auto result = run_pipeline(config(true));
    EXPECT_EQ(result.events_parsed, 7u);
    EXPECT_EQ(result.trajectory_count, 7u);
    ASSERT_EQ(result.candidates.size(), 2u);
    EXPECT_EQ(result.candidates[0].agent_id, "a1");
    EXPECT_EQ(result.graduated, 0u);
    EXPECT_TRUE(result.errors.empty());
    EXPECT_EQ(result.summary(), "[DRY RUN] Parsed 7 events \u2192 7 trajectories \u2192 2 top-20% candidates (0 graduated, 0 errors)");
    EXPECT_TRUE(api.requests().empty());
    EXPECT_FALSE(fs::exists(home / "agents"));
    EXPECT_FALSE(fs::exists(home / "skills"));
    EXPECT_FALSE(fs::exists(home / "graduation_log.jsonl"));
}

TEST_F(SynthesisPipeline, RunsThatStopEarly) {
    const auto empty = run_pipeline(config(false));
    EXPECT_TRUE(empty.errors.empty());
    EXPECT_EQ(empty.events_parsed, 0u);
    EXPECT_TRUE(empty.candidates.empty());

    auto invalid = config(true);
    invalid.lookback_days = 0;
    const auto refused = run_pipeline(invalid);
    EXPECT_EQ(refused.errors, std::vector<std::string>{"Config validation failed: lookback_days must be >= 1"});
    invalid.lookback_days = 1;
    invalid.target_agent_id = "../escape";
    EXPECT_TRUE(run_pipeline(invalid).errors.at(0).starts_with("Config validation failed: target_agent_id is not a valid agent id"));

    seed({"a1", "a2", "a3"});
    auto no_key = config(false);
    no_key.api_key.reset();
    const auto skipped = run_pipeline(no_key);
    EXPECT_EQ(skipped.errors, std::vector<std::string>{"Phase 2 skipped: api_key not configured"});
    EXPECT_EQ(skipped.summary(), "Parsed 3 events \u2192 3 trajectories \u2192 1 top-20% candidates \u2192 0 skills graduated (1 errors)");
    EXPECT_TRUE(api.requests().empty());
}

TEST_F(SynthesisPipeline, SynthesisesScansWritesAndGraduatesEachCandidate) {
    seed({"sensitive", "alpha", "http500", "beta", "injection", "bad-name"});
    const auto result = run_pipeline(config(false, true));
    EXPECT_EQ(result.graduated, 2u);
    const std::vector<std::string> want = {
        "[2/6] agent=bad-name score=0.525 Synthesis parse failed: Skill name is not kebab-case: 'Bad_Name'",
        "[4/6] agent=http500 score=0.525 LLM call failed: Anthropic API error (500 Internal Server Error): api_error - Internal server error",
        "[5/6] agent=injection score=0.525 Security scan FAILED for 'sneaky-skill' (risk=High, 1 findings)",
        "[6/6] agent=sensitive score=0.525 Synthesis parse failed: Sensitive pattern detected: Password assignment ('password=')",
    };
    EXPECT_EQ(result.errors, want);
    for (const auto& error : result.errors) EXPECT_EQ(error.find(KEY), std::string::npos);

    const auto requests = api.requests();
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests[0].header("x-api-key"), std::string(KEY));
    const auto body = nlohmann::json::parse(requests[0].body);
    EXPECT_EQ(body["model"], "claude-haiku-4-5");
    EXPECT_EQ(body["max_tokens"], 4096);
    EXPECT_EQ(body["system"][0]["text"], std::string(SYNTHESIS_SYSTEM_PROMPT) + "\n");
    const std::string prompt = body["messages"][0]["content"];
    EXPECT_TRUE(test::synthesis_topic(prompt).starts_with("alpha-trajectory-"));
    EXPECT_NE(prompt.find("(1 occurrences, avg error: 0.47)"), std::string::npos);
    EXPECT_NE(prompt.find("- agent=alpha success=true effectiveness_delta=0.00 complexity=0.50\n"), std::string::npos);

    // The second valid answer repeats the first one's name, which is now taken.
    for (const auto* name : {"trajectory-playbook", "trajectory-playbook-auto"}) {
        EXPECT_TRUE(fs::exists(agent_skills() / fmt::format("{}.md", name))) << name;
        EXPECT_NE(home.read(fmt::format("skills/{}.md", name)).find("graduated_from: \"vellomar-eng-agent\""), std::string::npos);
    }
    EXPECT_NE(home.read("agents/vellomar-eng-agent/SKILLS/trajectory-playbook-auto.md").find("name: trajectory-playbook-auto\n"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(agent_skills() / "sneaky-skill.md"));
    const auto log = home.read("graduation_log.jsonl");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
    EXPECT_NE(log.find(R"("skill_name":"trajectory-playbook","source_agent":"vellomar-eng-agent")"), std::string::npos);

    const auto audit = home.read("events/" + core::utc_date(core::now_utc()) + ".jsonl");
    EXPECT_NE(audit.find(R"("event_type":"skill_graduate")"), std::string::npos);
    EXPECT_NE(audit.find(R"("pipeline_version":"W19-P0")"), std::string::npos);
    EXPECT_NE(audit.find(R"("source_agent":"alpha")"), std::string::npos);
}

TEST_F(SynthesisPipeline, AFailedGraduationLeavesNoSkillFileAndTakenFilesStay) {
    seed({"alpha"});
    home.write("skills", "a file where the global directory belongs");
    const auto failed = run_pipeline(config(false));
    ASSERT_EQ(failed.errors.size(), 1u);
    EXPECT_TRUE(failed.errors[0].starts_with(
        "[1/1] agent=alpha score=0.525 Graduation to global scope failed for 'trajectory-playbook': "))
        << failed.errors[0];
    EXPECT_FALSE(fs::exists(agent_skills() / "trajectory-playbook.md"));
    EXPECT_EQ(failed.graduated, 0u);

    fs::remove(home / "skills");
    home.write("agents/vellomar-eng-agent/SKILLS/trajectory-playbook.md", "hand-written");
    const auto suffixed = run_pipeline(config(false));
    EXPECT_TRUE(suffixed.errors.empty()) << suffixed.errors.at(0);
    EXPECT_EQ(home.read("agents/vellomar-eng-agent/SKILLS/trajectory-playbook.md"), "hand-written");
    EXPECT_TRUE(fs::exists(home / "skills/trajectory-playbook-auto.md"));
}

TEST(SynthesisApiKey, EnvironmentThenSealedThenPlainSetting) {
    test::TempHome home;
    test::ScopedEnv key_env{"ANTHROPIC_API_KEY", std::nullopt};
    EXPECT_EQ(synthesis_api_key(home.path()), std::nullopt);
    home.write("config.toml", "[api]\nanthropic_api_key = \"sk-plain\"\n");
    EXPECT_EQ(synthesis_api_key(home.path()), "sk-plain");
    const auto sealed = security::encrypt_value("sk-sealed", home.path());
    ASSERT_TRUE(sealed);
    home.write("config.toml", fmt::format("[api]\nanthropic_api_key = \"sk-plain\"\nanthropic_api_key_enc = \"{}\"\n", *sealed));
    EXPECT_EQ(synthesis_api_key(home.path()), "sk-sealed");
    test::ScopedEnv set{"ANTHROPIC_API_KEY", "sk-env"};
    EXPECT_EQ(synthesis_api_key(home.path()), "sk-env");
}

TEST(MessagesApiBase, OverridesOnlyToHttpsOrLoopback) {
    {
        test::ScopedEnv unset{"ANTHROPIC_BASE_URL", std::nullopt};
        EXPECT_EQ(messages_api_base(), "https://api.anthropic.com");
    }
    test::ScopedEnv loopback{"ANTHROPIC_BASE_URL", "http://127.0.0.1:9/"};
    EXPECT_EQ(messages_api_base(), "http://127.0.0.1:9");
    test::ScopedEnv plain{"ANTHROPIC_BASE_URL", "http://example.com"};
    EXPECT_FALSE(messages_api_base());
}

}  // namespace
}  // namespace vellomar::gateway::skill_lifecycle
