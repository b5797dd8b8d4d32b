// A gateway started in-process on a temp home hands its reply context to a chat channel, and a
// message sent through it is answered by the fake `claude`.
#include "agent/claude_fake.hpp"
#include "agent/fixtures.hpp"
#include "core/runtime.hpp"
#include "gateway/assembly/start.hpp"
#include "gateway/channel_reply/reply_turn.hpp"
#include "gateway/channels/channel.hpp"

#include <gtest/gtest.h>

using namespace vellomar;
namespace ch = gateway::channels;
namespace cr = gateway::channel_reply;

namespace {

// A Telegram stand-in that sends one message through the reply context when it starts, then
// asks the gateway to stop.
class OneMessageChannel final : public ch::ChannelAdapter {
public:
    OneMessageChannel(std::stop_source& stop, std::string& answer) : stop_(stop), answer_(answer) {}
    std::string_view name() const override { return ch::TELEGRAM; }
    boost::asio::awaitable<void> start(ch::ChannelContext& ctx, ch::RouteHandle&) override {
        if (ctx.reply) answer_ = co_await cr::build_reply_with_session("hello", "telegram:7", "42", nullptr, ctx.reply);
        stop_.request_stop();
    }
    ch::ChannelStatus status() const override { return {std::string(name()), ch::ChannelState::Running, {}}; }

private:
    std::stop_source& stop_;
    std::string& answer_;
};

TEST(GatewayReply, AChannelAnswersThroughTheGatewaysReplyContext) {
    test::ScopedEnv env;
    env.set("PATH", (test::build_dir() / "tests" / "fakes").string() + ":" + std::getenv("PATH"));
    env.unset("EVOLUTION_EVENTS_DIR");
    test::TempHome home;
    env.set("FAKE_CLAUDE_LOG", (home / "claude.log").string());
    home.write("agents/nova/agent.toml", test::agent_toml({.name = "nova", .role = "main"}));

    std::stop_source stop;
    std::string answer;
    gateway::assembly::StartParams params;
    params.home = home.path();
    params.port = 0;
    params.stop = &stop;
    params.timing.loop_drain = std::chrono::milliseconds(2000);
    auto services = gateway::assembly::GatewayServices::this_build();
    services.channels.add(std::make_shared<OneMessageChannel>(stop, answer));

    core::Runtime rt(2);
    auto started = rt.block_on(gateway::assembly::start_gateway(std::move(params), std::move(services)));
    ASSERT_TRUE(started) << started.error().to_string();
    EXPECT_EQ(answer, "ok");
    EXPECT_NE(home.read("claude.log").find("\"VELLOMAR_SESSION_ID\":\"telegram:7\""), std::string::npos);
}

}  // namespace
