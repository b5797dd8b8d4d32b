/*
 * Runs a whole DiscordChannel against two local fakes, one for Discord's REST API and one for its
 * WebSocket gateway, with a lambda standing in for the reply turn. Each test builds a temporary
 * home, points the API base at the REST fake through the environment, starts the channel and then
 * judges it by its status, the captured logs and the requests the REST fake recorded. The bot
 * works on the runtime's threads while the test thread looks on, so results that arrive after
 * start are polled for. The environment and any config.toml that start is meant to see must be in
 * place before start is called.
 */
#include "gateway/bots/discord/channel.hpp"

#include "agent/agent_registry.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "gateway/bots/chat_inbox.hpp"
#include "fakes/discord_gateway_fake.hpp"
#include "gateway/channel_reply/reply_context.hpp"
#include "gateway/bots/route_handle.hpp"
#include "gateway_discord/rest_fake.hpp"
#include "support/log_level.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace {

namespace asio = boost::asio;
namespace fake = vellomar::test::discord_fake;
using namespace vellomar;
using namespace vellomar::gateway::bots::discord;
using namespace std::chrono_literals;
using nlohmann::json;
using test::RestCall;
using test::RestFake;
using test::RestReply;

// Polls every 5 ms until the predicate holds. The last call after the deadline catches a condition
// that became true during the final sleep. The predicate runs many times, so it must only look and
// change nothing.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

// The channel over the fakes, started, with `reply` as its turn.
struct StartedChannel {
    // Source of the stop token handed to the channel. It is declared before the channel, so it is
    // destroyed after it.
    std::stop_source stop;
    std::shared_ptr<DiscordChannel> channel;
};

// Blocks until the start coroutine has finished, so a caller can read the status at once. The
// gateway session goes on in the background after that, which is why messages still have to be
// waited for.
std::unique_ptr<StartedChannel> start_channel(core::Runtime& rt, const test::TempHome& home, const test::WsFakeServer& gw,
                                              ReplyFn reply) {
    auto out = std::make_unique<StartedChannel>();
    DiscordChannelOptions options;
    options.reply = std::move(reply);
    options.http_options.proxy = net::HttpProxySettings{};
    // Hands the fake server's CA certificate to the WebSocket client, so that the TLS handshake
    // with the local server can succeed.
    options.ws_options.extra_ca_pem = gw.ca_pem();
    out->channel = std::make_shared<DiscordChannel>(options);
    gateway::bots::ChannelContext ctx;
    ctx.executor = rt.io().get_executor();
    ctx.home = home.path();
    ctx.stop = out->stop.get_token();
    ctx.registry = std::make_shared<agent::AgentRegistry>(home.path() / "agents");
    gateway::bots::RouteHandle routes("Discord channel");
    rt.block_on(out->channel->start(ctx, routes));
    return out;
}

// The whole road: config.toml's token, start-up against the REST fake, a gateway session on the
// WebSocket fake, and a message and a slash command answered through the bound reply turn.
TEST(DiscordChannel, StartedBotAnswersMessagesAndSlashCommandsAndStops) {
    test::InfoLogs info;
    core::Runtime rt{2};
    test::TempHome home;
    home.write("config.toml", "[channels]\ndiscord_bot_token = \"tok\"\n");

    // There is no guild_id, so this counts as a direct message: it is answered in channel 301
    // itself, under the session discord:301.
    const json message = {{"id", "500"}, {"channel_id", "301"}, {"content", "hi"}, {"author", {{"id", "42"}, {"username", "ann"}}}};
    // Type 2 is a slash command in Discord's interaction format. The user stands at the top level,
    // as in a direct message, and "dance" is a name the bot does not know, so a fixed text answers
    // it.
    const json command = {{"id", "900"}, {"token", "itok"}, {"type", 2}, {"channel_id", "301"}, {"application_id", "555"},
                          {"user", {{"id", "42"}}}, {"data", {{"name", "dance"}}}};
    // The script for one connection: hello with a 45 s heartbeat interval, wait for the client's
    // identify (op 2), then ready and two dispatches with rising sequence numbers 1, 2 and 3. If
    // no identify comes within 15 s the script ends, and the waits below fail.
    test::WsFakeServer gw(rt.io(), {[&](test::WsPeer& peer) -> asio::awaitable<void> {
                              co_await peer.send(fake::hello(45000));
                              if (!co_await fake::expect_op(peer, 2, 15s)) co_return;
                              co_await peer.send(fake::ready("sess", "wss://localhost:1", 1));
                              co_await peer.send(fake::dispatch("MESSAGE_CREATE", message, 2));
                              co_await peer.send(fake::dispatch("INTERACTION_CREATE", command, 3));
                              // Holds the connection open for up to 20 s, so that the bot does not
                              // see a close while the test is still checking its answers.
                              co_await peer.recv(20s);
                          }});
    // The gateway lookup answers with the WebSocket fake's address, which joins the two fakes. The
    // lambda holds gw by reference, so gw has to be declared first and outlive it. Message posts
    // and interaction callbacks get the last answer.
    RestFake rest([&](const RestCall& c) -> RestReply {
        if (c.target == "/api/v10/users/@me") return {200, R"({"id":"100","username":"vbot"})"};
        if (c.target == "/api/v10/applications/@me") return {200, R"({"id":"555"})"};
        if (c.target == "/api/v10/gateway/bot") return {200, json{{"url", gw.url()}}.dump()};
        return {200, R"({"id":"888"})"};
    });
    test::ScopedEnv api("VELLOMAR_DISCORD_API_BASE", rest.host());
    // With no gateway address in the environment, the bot has to take it from the /gateway/bot
    // answer above.
    test::ScopedEnv gateway_url("VELLOMAR_DISCORD_GATEWAY_URL", std::nullopt);

    // Atomic because the turn runs on a runtime thread while the test thread reads the count.
    std::atomic<int> turns{0};
    // The answer carries the session id, so the text posted to channel 301 also shows which
    // session the message was given.
    auto started = start_channel(rt, home, gw, [&](std::string, std::string session_id, std::string, std::optional<std::string>,
                                                   gateway::model::ProgressCallback) -> asio::awaitable<std::string> {
        ++turns;
        co_return "reply to " + session_id;
    });
    auto& channel = started->channel;
    EXPECT_EQ(channel->status().state, gateway::bots::ChannelState::Running);

    // Gives the body of the first POST to exactly this target, or a null json while there is none,
    // which is what the waits below test for. Every call reads the recorded requests afresh.
    auto posted = [&](const std::string& target) {
        for (const auto& c : rest.calls())
            if (c.method == "POST" && c.target == target) return json::parse(c.body, nullptr, false);
        return json();
    };
    ASSERT_TRUE(eventually([&] { return !posted("/api/v10/channels/301/messages").is_null(); }));
    EXPECT_EQ(posted("/api/v10/channels/301/messages").value("content", ""), "reply to discord:301");
    EXPECT_EQ(turns.load(), 1);
    ASSERT_TRUE(eventually([&] { return !posted("/api/v10/interactions/900/itok/callback").is_null(); }));
    EXPECT_EQ(posted("/api/v10/interactions/900/itok/callback")["data"]["content"], "Unknown command");

    {
        // A dashboard restart logs the bot it ends as stopped.
        log::Capture logs;
        // The config holds only the global token, so the list of restarted bots is the single
        // label "discord".
        EXPECT_EQ(rt.block_on(channel->restart_all(nullptr)), std::vector<std::string>{"discord"});
        // The capture ends with this block, so the stop at the end of the test cannot add to the
        // count of one.
        EXPECT_EQ(logs.count("Channel bot stopped"), 1u) << testing::PrintToString(logs.lines());
        EXPECT_TRUE(logs.contains("Channel bot stopped channel_type=discord")) << testing::PrintToString(logs.lines());
    }
    rt.block_on(channel->stop());
    EXPECT_EQ(channel->status().state, gateway::bots::ChannelState::Off);
}

// The temporary home gets no config.toml, so start finds no token. It still returns normally,
// leaves the state Off and sends no request, not even one to check who the bot is.
TEST(DiscordChannel, NoTokenLeavesTheChannelOff) {
    core::Runtime rt{1};
    test::TempHome home;
    RestFake rest;
    test::ScopedEnv api("VELLOMAR_DISCORD_API_BASE", rest.host());
    DiscordChannelOptions options;
    options.reply = [](std::string, std::string, std::string, std::optional<std::string>,
                       gateway::model::ProgressCallback) -> asio::awaitable<std::string> { co_return ""; };
    DiscordChannel channel(options);
    gateway::bots::ChannelContext ctx;
    ctx.executor = rt.io().get_executor();
    ctx.home = home.path();
    gateway::bots::RouteHandle routes("Discord channel");
    rt.block_on(channel.start(ctx, routes));
    EXPECT_EQ(channel.status().state, gateway::bots::ChannelState::Off);
    EXPECT_TRUE(rest.calls().empty());
}

// A message taken in before a stop and never answered is answered at the next start; a dispatch
// seen before (replayed, or resent on a resume) is dropped.
TEST(DiscordChannel, AMessageLeftUnansweredIsAnsweredAtStartAndARepeatIsDropped) {
    test::InfoLogs info;
    log::Capture logs;
    core::Runtime rt{2};
    test::TempHome home;
    home.write("config.toml", "[channels]\ndiscord_bot_token = \"tok\"\n");
    const json left_over = {{"id", "600"}, {"channel_id", "301"}, {"content", "left over"}, {"author", {{"id", "42"}}}};
    {
        // The inbox is opened and released inside this block, before the channel starts on the
        // same home. The entry names the channel type, the message id 600, the channel 301 and the
        // raw message; accepting it without a reply leaves it as a process that stopped too early
        // would.
        auto inbox = gateway::bots::ChatInbox::open(home.path());
        ASSERT_TRUE(inbox) << inbox.error();
        std::vector<gateway::bots::InboxEntry> entries = {{"discord", "600", "301", left_over.dump()}};
        ASSERT_TRUE((*inbox)->accept(entries));
    }
    const json message = {{"id", "500"}, {"channel_id", "301"}, {"content", "new"}, {"author", {{"id", "42"}}}};
    // Message 500 comes twice under different sequence numbers, 2 and then 1, and 600 comes
    // although the inbox already holds it. Three dispatches and one stored entry therefore make
    // just two replies, because a repeat is known by its message id.
    const std::vector<std::string> frames = {fake::ready("sess", "wss://localhost:1", 1), fake::dispatch("MESSAGE_CREATE", message, 2),
                                             fake::dispatch("MESSAGE_CREATE", message, 1),
                                             fake::dispatch("MESSAGE_CREATE", left_over, 3)};
    test::WsFakeServer gw(rt.io(), {[&](test::WsPeer& peer) -> asio::awaitable<void> {
                              co_await peer.send(fake::hello(45000));
                              if (!co_await fake::expect_op(peer, 2, 15s)) co_return;
                              for (const auto& f : frames) co_await peer.send(f);
                              co_await peer.recv(20s);
                          }});
    RestFake rest([&](const RestCall& c) -> RestReply {
        if (c.target == "/api/v10/users/@me") return {200, R"({"id":"100","username":"vbot"})"};
        if (c.target == "/api/v10/gateway/bot") return {200, json{{"url", gw.url()}}.dump()};
        return {200, R"({"id":"888"})"};
    });
    test::ScopedEnv api("VELLOMAR_DISCORD_API_BASE", rest.host());
    test::ScopedEnv gateway_url("VELLOMAR_DISCORD_GATEWAY_URL", std::nullopt);
    // Echoes the text, so that the posted replies show which messages were answered and in what
    // order.
    auto started = start_channel(rt, home, gw, [](std::string text, std::string, std::string, std::optional<std::string>,
                                                  gateway::model::ProgressCallback) -> asio::awaitable<std::string> {
        co_return "re: " + text;
    });
    auto& channel = started->channel;
    // Collects the text of each post to channel 301 in the order the REST fake lists its calls.
    // Both messages belong to that one channel, so their order can be compared.
    auto replies = [&] {
        std::vector<std::string> out;
        for (const auto& c : rest.calls())
            if (c.method == "POST" && c.target == "/api/v10/channels/301/messages") out.push_back(json::parse(c.body).value("content", ""));
        return out;
    };
    // The count is compared with ==, so a third reply arriving before the log line would keep this
    // false until the time limit. The log line is awaited too, since the drop of the repeat may
    // come after the second reply.
    ASSERT_TRUE(eventually([&] { return replies().size() == 2 && logs.contains("message 500 was received before"); }));
    // The repeat of 600 comes last; its drop is held back from the log, being the second within the minute.
    std::this_thread::sleep_for(500ms);
    // One channel's messages in order: the one left over first.
    EXPECT_EQ(replies(), (std::vector<std::string>{"re: left over", "re: new"}));
    EXPECT_TRUE(logs.contains("Discord [discord] message 500 was received before — dropped"));
    rt.block_on(channel->stop());
}

}  // namespace

// A dashboard hot start with a token the service refuses: nothing runs, and the channel-status
// map says why.
TEST(DiscordChannel, AHotStartWithARefusedTokenRecordsTheRefusal) {
    core::Runtime rt{2};
    test::TempHome home;
    // Only the identity request is refused with 401. Any other request would get 404 and would
    // show up in the call count at the end.
    RestFake rest([](const RestCall& c) -> RestReply {
        if (c.target == "/api/v10/users/@me") return {401, R"({"message":"401: Unauthorized"})"};
        return {404, "{}"};
    });
    test::ScopedEnv api("VELLOMAR_DISCORD_API_BASE", rest.host());
    DiscordChannelOptions options;
    options.reply = [](std::string, std::string, std::string, std::optional<std::string>,
                       gateway::model::ProgressCallback) -> asio::awaitable<std::string> { co_return ""; };
    options.http_options.proxy = net::HttpProxySettings{};
    auto channel = std::make_shared<DiscordChannel>(options);
    std::stop_source stop;
    gateway::bots::ChannelContext ctx;
    ctx.executor = rt.io().get_executor();
    ctx.home = home.path();
    ctx.stop = stop.get_token();
    ctx.registry = std::make_shared<agent::AgentRegistry>(home.path() / "agents");
    // The test keeps its own pointer to the map it puts into the reply context, so it can read
    // what the channel records there.
    auto status_map = std::make_shared<gateway::server::ChannelStatusMap>();
    ctx.reply = std::make_shared<const gateway::channel_reply::ReplyContext>(
        gateway::channel_reply::ReplyContext::create(ctx.registry, home.path(), nullptr, status_map, nullptr));
    gateway::bots::RouteHandle routes("Discord channel");
    rt.block_on(channel->start(ctx, routes));
    EXPECT_FALSE(rt.block_on(channel->hot_start_global()));  // no token yet: nothing asked

    // The token is written only after start, so the second hot start has to read the config again
    // to find it.
    home.write("config.toml", "[channels]\ndiscord_bot_token = \"refused\"\n");
    EXPECT_FALSE(rt.block_on(channel->hot_start_global()));
    // The map is shared with the channel, so its entries are read under its mutex. The lock is
    // declared last and is released before the channel is destroyed.
    std::shared_lock lock(status_map->mu);
    ASSERT_TRUE(status_map->entries.contains("discord"));
    EXPECT_FALSE(status_map->entries.at("discord").connected);
    EXPECT_EQ(status_map->entries.at("discord").error, "token invalid (HTTP 401 Unauthorized)");
    // One request for both hot starts together: the first asked nothing, and the second stopped at
    // the refused identity check without a retry or a gateway lookup.
    EXPECT_EQ(rest.calls().size(), 1u);
}
