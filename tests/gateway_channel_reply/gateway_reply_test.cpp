// A gateway started in-process on a temp home hands its reply context to a chat channel, and a
// message sent through it is answered by the fake `claude`.
#include "agent/agent_registry.hpp"
#include "agent/claude_fake.hpp"
#include "agent/fixtures.hpp"
#include "core/runtime.hpp"
#include "gateway/assembly/skill_learning.hpp"
#include "gateway/assembly/start.hpp"
#include "gateway/channel_reply/reply_context.hpp"
#include "gateway/channel_reply/reply_skills.hpp"
#include "gateway/channel_reply/reply_turn.hpp"
#include "gateway/channel_reply/task_learning.hpp"
#include "gateway/bots/channel.hpp"
#include "gateway/prediction/error_record.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace vellomar;
namespace ch = gateway::bots;
namespace cr = gateway::channel_reply;

namespace {

// A Telegram stand-in that sends one message through the reply context when it starts, then
// asks the gateway to stop.
class OneMessageChannel final : public ch::ChannelAdapter {
public:
    OneMessageChannel(std::stop_source& stop, std::string& answer, std::string message = "hello")
        : stop_(stop), answer_(answer), message_(std::move(message)) {}
    std::string_view name() const override { return ch::TELEGRAM; }
    boost::asio::awaitable<void> start(ch::ChannelContext& ctx, ch::RouteHandle&) override {
        reply = ctx.reply;
        if (ctx.reply) answer_ = co_await cr::build_reply_with_session(message_, "telegram:7", "42", nullptr, ctx.reply);
        stop_.request_stop();
    }
    std::shared_ptr<const cr::ReplyContext> reply;
    ch::ChannelStatus status() const override { return {std::string(name()), ch::ChannelState::Running, {}}; }

private:
    std::stop_source& stop_;
    std::string& answer_;
    std::string message_;
};

// A home with the main agent "nova", the fake `claude` first on PATH logging its runs to
// claude.log, and an in-process gateway run over it until the channel has sent its message.
struct FakeClaudeGateway {
    test::ScopedEnv env;
    test::TempHome home;
    std::stop_source stop;
    std::string answer;

    FakeClaudeGateway() {
        env.set("PATH", (test::build_dir() / "tests" / "fakes").string() + ":" + std::getenv("PATH"));
        env.unset("EVOLUTION_EVENTS_DIR");
        env.set("FAKE_CLAUDE_LOG", (home / "claude.log").string());
        home.write("agents/nova/agent.toml", test::agent_toml({.name = "nova", .role = "main"}));
    }

    core::Result<void> run(std::shared_ptr<ch::ChannelAdapter> channel) {
        gateway::assembly::StartParams params;
        params.home = home.path();
        params.port = 0;
        params.stop = &stop;
        params.timing.loop_drain = std::chrono::milliseconds(2000);
        auto services = gateway::assembly::GatewayServices::this_build();
        services.channels.add(std::move(channel));
        core::Runtime rt(2);
        return rt.block_on(gateway::assembly::start_gateway(std::move(params), std::move(services)));
    }
};

TEST(GatewayReply, AChannelAnswersThroughTheGatewaysReplyContext) {
    FakeClaudeGateway g;
    auto started = g.run(std::make_shared<OneMessageChannel>(g.stop, g.answer));
    ASSERT_TRUE(started) << started.error().to_string();
    EXPECT_EQ(g.answer, "ok");
    EXPECT_NE(g.home.read("claude.log").find("\"VELLOMAR_SESSION_ID\":\"telegram:7\""), std::string::npos);
}

// Every text the fake `claude` was given on its command line or in its prompt file.
std::string prompt_texts(const std::string& log) {
    std::string all;
    std::size_t start = 0;
    while (start < log.size()) {
        auto end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        auto run = nlohmann::json::parse(log.substr(start, end - start), nullptr, false);
        start = end + 1;
        if (!run.is_object()) continue;
        for (const auto& arg : run.value("argv", nlohmann::json::array())) all += arg.get<std::string>() + "\n";
        if (run.contains("prompt_file")) all += run["prompt_file"].value("text", "") + "\n";
    }
    return all;
}

TEST(GatewayReply, TheReplyPromptCarriesTheAgentsSkillsRankedAgainstTheMessage) {
    FakeClaudeGateway g;
    g.home.write("agents/nova/SKILLS/deploy.md", "Deploy the staging server.\nRoll back.\n");
    g.home.write("agents/nova/SKILLS/baking.md", "Bake sourdough bread overnight.\n");
    g.home.write("agents/nova/SKILLS/release.md",
                 "Release notes for the staging server deploy, written after every release of the product line.\n"
                 "Mention each ticket and owner.\n");

    auto channel = std::make_shared<OneMessageChannel>(g.stop, g.answer, "please deploy the staging server");
    auto started = g.run(channel);
    ASSERT_TRUE(started) << started.error().to_string();
    EXPECT_EQ(g.answer, "ok");
    const auto prompt = prompt_texts(g.home.read("claude.log"));
    EXPECT_NE(prompt.find("Available skills: baking, deploy, release"), std::string::npos) << prompt;
    EXPECT_NE(prompt.find("## Skill: deploy\nDeploy the staging server.\nRoll back."), std::string::npos) << prompt;
    EXPECT_NE(prompt.find("## release: Release notes for the staging server deploy"), std::string::npos) << prompt;
    EXPECT_EQ(prompt.find("sourdough"), std::string::npos) << "a skill that shares no word with the message stays out";

    // The finished turn left its conversation with the answering agent open for the recorder.
    ASSERT_TRUE(channel->reply && channel->reply->skills);
    EXPECT_TRUE(channel->reply->skills->recorder.with([](auto& r) { return r.is_recording("telegram:7:nova"); }));
    // The learning pass after the reply counted the turn against every skill the prompt had.
    EXPECT_EQ(channel->reply->skills->lifts.with([](auto& l) { return l.get_all("nova").size(); }), 3u);
}

// The learning pass's skill steps over the reply's stores: a badly predicted turn on a topic no
// skill covers writes the gap line to the home's feedback log, and the third such turn fires.
TEST(SkillLearning, GapsGoToTheFeedbackLogAndTheThirdFires) {
    test::TempHome home;
    auto stores = std::make_shared<cr::ReplySkills>();
    auto skills = gateway::assembly::skill_learning(stores);

    gateway::learning::PredictionError error;
    error.composite_error = 0.5;
    error.unexpected_follow_ups = true;
    error.actual.topics = {"Kubernetes", "helm"};
    const std::vector<gateway::skill_lifecycle::CompressedSkill> turn_skills = {
        gateway::skill_lifecycle::CompressedSkill::compress("baking", "bake bread")};
    auto diagnosis = skills->diagnose(error, turn_skills);
    ASSERT_TRUE(diagnosis && diagnosis->gap);
    EXPECT_TRUE(diagnosis->suggested_skills.empty());
    skills->inject_skill_gap(*diagnosis->gap, home.path(), "nova");
    auto line = home.read("feedback.jsonl");
    auto record = nlohmann::json::parse(line.substr(0, line.find('\n')));
    EXPECT_EQ(record["detail"], "Skill gap detected: 'Kubernetes_expertise' \u2014 Agent needs better handling of 'Kubernetes' "
                                "related conversations. Evidence: Prediction error 0.50 with topics: Kubernetes, helm");
    EXPECT_EQ(record["signal_type"], "skill_gap");
    EXPECT_EQ(line.substr(0, line.find("\"channel\"")), "{\"agent_id\":\"nova\",") << "keys in ascending order";

    EXPECT_FALSE(skills->record_gap("nova", *diagnosis->gap, 0.5));
    EXPECT_FALSE(skills->record_gap("nova", *diagnosis->gap, 0.5));
    auto trigger = skills->record_gap("nova", *diagnosis->gap, 0.8);
    ASSERT_TRUE(trigger);
    EXPECT_EQ(trigger->topic, "kubernetes_expertise");
    EXPECT_EQ(trigger->gap_count, 3u);
    EXPECT_NEAR(trigger->avg_composite_error, 0.6, 1e-12);

    // A skill that matches the topics is activated instead, and its lift is tracked.
    const std::vector<gateway::skill_lifecycle::CompressedSkill> with_helm = {
        gateway::skill_lifecycle::CompressedSkill::compress("charts", "kubernetes helm charts")};
    diagnosis = skills->diagnose(error, with_helm);
    ASSERT_TRUE(diagnosis);
    EXPECT_EQ(diagnosis->suggested_skills, (std::vector<std::string>{"charts"}));
    skills->activate("nova", "charts", 0.5);
    EXPECT_EQ(skills->active_skills("nova"), (std::set<std::string>{"charts"}));

    // A discarded trial also switches its skill off.
    stores->sandbox.with([](auto& s) { s.start_trial("nova", "charts", 1); });
    skills->record_lift("nova", "charts", true, 0.5);
    EXPECT_EQ(skills->sandbox_names("nova"), (std::vector<std::string>{"charts"}));
    skills->tick_agent("nova");
    skills->discard("nova", "charts");
    EXPECT_TRUE(skills->sandbox_names("nova").empty());
    EXPECT_TRUE(skills->active_skills("nova").empty());
}

TEST(ReplySkills, FeedbackClosesTheChatsRecordingAndANewRegistryForgetsRemovedAgents) {
    cr::ReplySkills skills;
    skills.record_exchange("telegram:7", "nova", "how do I deploy?", "like this");
    skills.record_exchange("telegram:7", "nova", "and then?", "then that");
    EXPECT_EQ(skills.recorder.with([](auto& r) { return r.open_count(); }), 1u) << "one recording per chat";
    // The pipeline records no tool names, so a closed conversation yields no candidate.
    EXPECT_FALSE(skills.close_with_feedback("telegram:7", "great, thanks", gateway::skill_lifecycle::Sentiment::Positive));
    EXPECT_FALSE(skills.recorder.with([](auto& r) { return r.is_recording("telegram:7"); }));

    test::TempHome home;
    home.write("agents/nova/agent.toml", test::agent_toml({.name = "nova", .role = "main"}));
    skills.lifts.with([](auto& l) {
        l.get_or_create("nova", "deploy");
        l.get_or_create("gone", "deploy");
    });
    skills.activation.with([](auto& a) { a.activate("gone", "deploy", 0.5); });
    auto registry = std::make_shared<agent::AgentRegistry>(home / "agents");
    ASSERT_TRUE(registry->scan());
    skills.follow_registry(registry);
    EXPECT_EQ(skills.lifts.with([](auto& l) { return l.get_all("nova").size(); }), 1u);
    EXPECT_TRUE(skills.lifts.with([](auto& l) { return l.get_all("gone").empty(); }));
    EXPECT_TRUE(skills.activation.with([](auto& a) { return a.get_active("gone").empty(); }));
}

}  // namespace
