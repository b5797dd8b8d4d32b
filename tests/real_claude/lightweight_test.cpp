// The lightweight one-question call (key facts, pinned instructions, summaries) with the real
// `claude`: it answers, and the model is sent the call's own system prompt, not the program's
// default agent prompt of several thousand tokens.
#include "real_claude/real_claude.hpp"

#include "core/runtime.hpp"
#include "gateway/model/cli_call.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace vellomar::test::real {
namespace {

std::string system_text(const nlohmann::json& body) {
    const auto system = body.value("system", nlohmann::json());
    if (system.is_string()) return system.get<std::string>();
    std::string all;
    if (system.is_array())
        for (const auto& block : system)
            if (block.is_object() && block.value("type", "") == "text") all += block.value("text", "") + "\n";
    return all;
}

TEST(RealLightweightCall, AnswersWithOnlyItsOwnSystemPrompt) {
    TempHome home;
    model_fake().when("[lightweight]", StreamScript::say("Only the facts."));
    std::vector<std::unique_ptr<ScopedEnv>> scoped;
    for (const auto& [name, value] : claude_env(home.path())) scoped.push_back(std::make_unique<ScopedEnv>(name.c_str(), value));

    core::Runtime rt{2};
    gateway::model::CallOptions options;
    options.locate_claude = [] { return std::optional<std::string>(real_claude().string()); };
    options.temp_dir = home / "tmp";
    std::filesystem::create_directories(options.temp_dir);
    auto answer = rt.block_on(gateway::model::call_claude_cli_lightweight(gateway::model::ModelRequest{
        .prompt = "[lightweight] Which facts are worth keeping?", .model = "claude-haiku-4-5", .home = home.path(), .options = options}));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "Only the facts.");

    const auto seen = model_fake().requests_with("[lightweight]");
    ASSERT_EQ(seen.size(), 1u);
    const auto body = nlohmann::json::parse(seen.front().body);
    const auto system = system_text(body);
    // The program's default prompt describes itself as an agent for software work and runs to
    // tens of thousands of characters.
    EXPECT_LT(system.size(), 2000u) << system.substr(0, 600);
    EXPECT_EQ(system.find("software engineering"), std::string::npos) << system.substr(0, 600);
    EXPECT_FALSE(body.contains("tools") && !body["tools"].empty()) << body["tools"].dump().substr(0, 300);
    EXPECT_TRUE(std::filesystem::is_empty(options.temp_dir)) << "no prompt file left behind";
}

}  // namespace
}  // namespace vellomar::test::real
