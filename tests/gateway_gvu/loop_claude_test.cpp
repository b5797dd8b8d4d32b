// A whole run through the real guarded model call, against the fake `claude`: its answer carries
// a section patch (and, read as the judge's verdict, an approval), and SOUL.md changes.
#include "gateway/gvu/trigger.hpp"

#include "agent/claude_fake.hpp"
#include "core/runtime.hpp"
#include "support/log_level.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vellomar::gateway::gvu {
namespace {

TEST(LoopWithClaude, PatchFromModelUpdatesSoul) {
    test::TempHome home;
    test::ScopedEnv env;
    test::InfoLogs info;
    core::Runtime rt{2};
    home.write("agents/ada/agent.toml", "[evolution]\ngvu_enabled = true\n");
    home.write("agents/ada/SOUL.md", "# Ada\n\n## Values\n- be honest\n\n## Style\n- short answers\n");
    // One answer serves both calls, since each reader takes the keys it knows: the generator's
    // side the patch and the change text, the judge's side `approved`, `score` and `feedback`.
    const std::string answer =
        R"({"soul_patch":{"section":"Style","op":"append_within","content":"- name the source of every price"},)"
        R"("proposed_changes":"Name price sources","rationale":"prices were wrong","approved":true,"score":0.9,)"
        R"("feedback":"focused"})";
    // The answer is itself JSON but travels as a string in the `result` field, so dump() escapes
    // it a second time. The line break ends the single line of the fake's output.
    home.write("reply.txt", nlohmann::json{{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", answer}}.dump() + "\n");
    env.set("FAKE_CLAUDE_STREAM", (home / "reply.txt").string());
    env.set("FAKE_CLAUDE_LOG", (home / "claude.log").string());

    model::CallOptions options;
    options.locate_claude = test::fake_claude();
    options.temp_dir = home / "tmp";
    std::filesystem::create_directories(home / "tmp");
    GvuTriggerCtx ctx{home.path(), std::make_shared<GvuLoop>(home / "evolution.db"), nullptr,
                      guarded_model_call(options, std::chrono::seconds(60))};

    std::vector<std::string> lines;
    // The tap holds a reference to `lines` and copies each line, because a string_view need not
    // outlive the callback.
    const int tap = log::add_tap([&](log::Level, std::string_view, std::string_view line) { lines.emplace_back(line); });
    const auto result = rt.block_on(maybe_run_gvu(ctx, nullptr, "ada", home / "agents/ada",
                                                  channel_reply::learning_task::ErrorCategory::Critical, 1.0,
                                                  GvuTriggerSource::ForcedReflection, std::nullopt));
    // Removed before the first ASSERT: a failing one returns from the test at once and would leave
    // the tap pointing at a destroyed vector.
    log::remove_tap(tap);
    // The result is either an outcome or a string. The string is fetched only if the check fails,
    // when it is the alternative held.
    ASSERT_TRUE(std::holds_alternative<GvuOutcome>(result)) << std::get<std::string>(result);
    ASSERT_TRUE(std::holds_alternative<GvuApplied>(std::get<GvuOutcome>(result)));
    const auto soul = home.read("agents/ada/SOUL.md");
    const auto added = soul.find("- name the source of every price");
    ASSERT_NE(added, std::string::npos) << soul;
    // Style is the last section of the file, so text after its heading lies inside it; the line
    // under Values has to remain as well.
    EXPECT_GT(added, soul.find("## Style"));
    EXPECT_NE(soul.find("- be honest"), std::string::npos);
    EXPECT_TRUE(std::ranges::any_of(
        lines, [](const auto& l) { return l.find("SOUL.md updated atomically, observation period started") != std::string::npos; }));
    // Two calls (generator and judge), both on the background model with no tools.
    const auto log_text = home.read("claude.log");
    // The log gets one line for each call, so a rejected first generation, which would lead to
    // more calls, also shows up here.
    EXPECT_EQ(std::ranges::count(log_text, '\n'), 2);
    EXPECT_NE(log_text.find("claude-haiku-4-5"), std::string::npos);
}

}  // namespace
}  // namespace vellomar::gateway::gvu
