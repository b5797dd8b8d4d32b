// The soul evolution's model call (the one the loop's generator and judge make) with the real
// `claude`: it runs in a room of its own, an empty private scratch folder as its working folder
// (the program tells the model where it runs), no tools, no permissions skipped, a system prompt
// of its own, no thinking; the folder is gone afterwards. And a whole run whose judge the
// service answers with an overload: no verdict, no change to SOUL.md.
#include "real_claude/real_claude.hpp"

#include "core/runtime.hpp"
#include "core/sqlite.hpp"
#include "gateway/gvu/loop.hpp"
#include "gateway/gvu/trigger.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace vellomar::test::real {
namespace {

TEST(RealEvolutionCall, RunsInAnEmptyPrivateScratchFolderWithNoToolsAndItsOwnPrompt) {
    TempHome home;
    model_fake().when("[evolution-room]", StreamScript::say("{\"verdict\": \"keep\"}"));
    std::vector<std::unique_ptr<ScopedEnv>> scoped;
    for (const auto& [name, value] : claude_env(home.path())) scoped.push_back(std::make_unique<ScopedEnv>(name.c_str(), value));
    // Nothing is skipped, so the program runs as root without the sandbox flag too.
    scoped.push_back(std::make_unique<ScopedEnv>("IS_SANDBOX", std::nullopt));
    const auto started_in = std::filesystem::current_path();

    gateway::model::CallOptions options;
    options.locate_claude = [] { return std::optional<std::string>(real_claude().string()); };
    options.temp_dir = home / "tmp";
    std::filesystem::create_directories(options.temp_dir);
    core::Runtime rt{2};
    auto call = gateway::gvu::guarded_model_call(options, std::chrono::minutes(5));
    auto answer = rt.block_on(call("[evolution-room] Judge this change to SOUL.md.", home.path().string()));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "{\"verdict\": \"keep\"}");

    const auto seen = model_fake().requests_with("[evolution-room]");
    ASSERT_EQ(seen.size(), 1u);
    const auto body = nlohmann::json::parse(seen.front().body);
    std::string user;
    for (const auto& m : body["messages"]) user += blocks_text(m["content"]);
    const std::string marker = "Primary working directory: ";
    const auto at = user.find(marker);
    ASSERT_NE(at, std::string::npos) << user.substr(0, 800);
    const std::filesystem::path cwd = user.substr(at + marker.size(), user.find('\n', at) - at - marker.size());
    EXPECT_EQ(cwd.parent_path(), options.temp_dir) << "not where the gateway was started (" << started_in << ")";
    EXPECT_TRUE(cwd.filename().string().starts_with("vellomar-job-")) << cwd;
    EXPECT_FALSE(std::filesystem::exists(cwd)) << "the scratch folder outlived its call";
    EXPECT_TRUE(std::filesystem::is_empty(options.temp_dir)) << "neither the folder nor the prompt file is left";

    const auto system = blocks_text(body["system"]);
    EXPECT_NE(system.find("background job of an AI agent platform"), std::string::npos) << system.substr(0, 600);
    EXPECT_EQ(system.find("software engineering"), std::string::npos) << system.substr(0, 600);
    EXPECT_TRUE(!body.contains("tools") || body["tools"].empty()) << body["tools"].dump().substr(0, 300);
    EXPECT_EQ(body.value("thinking", nlohmann::json::object()).value("type", ""), "disabled");
}

// The generator proposes a change; the judge's request (it quotes the proposal) meets a 529. The
// proposal is rejected as "judge unavailable", SOUL.md stays as it was, and the run is kept.
TEST(RealEvolutionRun, AnOverloadedJudgeLeavesSoulMdUnchanged) {
    TempHome home;
    const std::string soul = "# Tavenna\n\n## Values\n- be honest\n\n## Style\n- short answers\n";
    home.write("agents/tavenna/SOUL.md", soul);
    // The judge's request quotes the proposed change, the generator's the trigger: each marker
    // finds its own call.
    model_fake().when("[judge-529-e4]", StreamScript::fail(529));
    model_fake().when("[gvu-gen-e4]",
                      StreamScript::say(R"({"soul_patch":{"section":"Style","op":"append_within","content":"- cite a source for numbers [judge-529-e4]"},)"
                                        R"("proposed_changes":"Cite sources for numbers [judge-529-e4]","rationale":"prices were wrong"})"));
    std::vector<std::unique_ptr<ScopedEnv>> scoped;
    for (const auto& [name, value] : claude_env(home.path())) scoped.push_back(std::make_unique<ScopedEnv>(name.c_str(), value));
    scoped.push_back(std::make_unique<ScopedEnv>("IS_SANDBOX", std::nullopt));

    gateway::model::CallOptions options;
    options.locate_claude = [] { return std::optional<std::string>(real_claude().string()); };
    options.temp_dir = home / "tmp";
    std::filesystem::create_directories(options.temp_dir);
    core::Runtime rt{2};
    gateway::gvu::GvuLoop loop(home / "evolution.db");
    gateway::gvu::GvuRunArgs args;
    args.agent_id = "tavenna";
    args.agent_dir = home / "agents/tavenna";
    args.trigger_context = "[gvu-gen-e4] the user was given a wrong price";
    args.must_always = {"be honest"};
    args.call_llm = gateway::gvu::guarded_model_call(options, std::chrono::minutes(5));
    args.home_dir = home.path().string();
    args.adaptive_max_generations = 3;
    const auto outcome = rt.block_on(loop.run_with_context(std::move(args)));

    EXPECT_FALSE(model_fake().requests_with("[gvu-gen-e4]").empty()) << "the generator was asked";
    EXPECT_FALSE(model_fake().requests_with("[judge-529-e4]").empty()) << "the judge was asked";
    EXPECT_EQ(home.read("agents/tavenna/SOUL.md"), soul);
    ASSERT_TRUE(std::holds_alternative<gateway::gvu::GvuDeferred>(outcome));
    auto db = core::Db::open(home / "evolution.db");
    ASSERT_TRUE(db);
    auto st = db->prepare("SELECT outcome, description FROM gvu_experiment_log");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->step().value_or(false));
    EXPECT_EQ(st->column_text(0), "judge_unavailable");
    EXPECT_TRUE(st->column_text(1).starts_with("Proposal of generation 1 rejected: judge unavailable (")) << st->column_text(1);
}

}  // namespace
}  // namespace vellomar::test::real
