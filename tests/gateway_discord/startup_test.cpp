#include "gateway/bots/discord/startup.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "fakes/discord_gateway_fake.hpp"
#include "gateway_discord/rest_fake.hpp"
#include "security/config_crypto.hpp"
#include "support/log_level.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace {

namespace asio = boost::asio;
using namespace vellomar::gateway::bots::discord;
using namespace std::chrono_literals;
using vellomar::core::DiscordChannelConfig;
using vellomar::core::Runtime;
using vellomar::test::RestCall;
using vellomar::test::RestFake;
using vellomar::test::RestReply;
using vellomar::test::WsFakeServer;
using vellomar::test::WsPeer;
using nlohmann::json;

// Users by token; "stale" is refused with 401, "broken" with 500.
RestReply discord_api(const RestCall& call, const std::string& gateway, bool apps_up = true) {
    const std::string token = call.header("authorization").substr(4);
    if (call.target == "/api/v10/users/@me") {
        if (token == "stale") return {401, R"({"message":"401: Unauthorized"})"};
        if (token == "broken") return {500, "oops"};
        if (token == "garbled") return {200, "not json"};
        return {200, json{{"username", token + "-bot"}, {"id", "10" + std::to_string(token.size())}}.dump()};
    }
    if (call.target == "/api/v10/applications/@me") return apps_up ? RestReply{200, R"({"id":"555"})"} : RestReply{503, "down"};
    if (call.target == "/api/v10/gateway/bot") return gateway.empty() ? RestReply{500, "{}"} : RestReply{200, json{{"url", gateway}}.dump()};
    return {204, ""};
}

struct Fixture {
    Fixture() : gw(rt.io(), {[](WsPeer& peer) -> asio::awaitable<void> { co_await peer.recv(10s); }}) {}

    StartupEnv env(const RestFake& rest) {
        StartupEnv e;
        e.home = home.path();
        e.api_base = rest.api_base();
        e.default_gateway_url = "wss://localhost:1";
        e.http_options.proxy = vellomar::net::HttpProxySettings{};
        e.session_env = [this] {
            GatewayEnv g;
            g.ws_options.extra_ca_pem = gw.ca_pem();
            g.report_status = [this](const std::string& label, bool connected, std::optional<std::string> error) -> asio::awaitable<void> {
                std::lock_guard lock(mu);
                statuses.push_back(label + "|" + (connected ? "up" : "down") + "|" + error.value_or(""));
                co_return;
            };
            return g;
        };
        return e;
    }

    bool has_status(const std::string& s) {
        std::lock_guard lock(mu);
        return std::find(statuses.begin(), statuses.end(), s) != statuses.end();
    }

    static std::vector<std::string> labels(const std::vector<BotTask>& tasks) {
        std::vector<std::string> out;
        for (const auto& t : tasks) out.push_back(t.label);
        return out;
    }

    static void stop_all(const std::vector<BotTask>& tasks) {
        for (const auto& t : tasks) t.stop->request_stop();
        for (const auto& t : tasks) {
            for (int i = 0; i < 5000 && !t.finished->load(); ++i) std::this_thread::sleep_for(1ms);
            EXPECT_TRUE(t.finished->load()) << t.label;
        }
    }

    vellomar::test::InfoLogs info;
    Runtime rt{2};
    vellomar::test::TempHome home;
    WsFakeServer gw;
    std::mutex mu;
    std::vector<std::string> statuses;
};

std::vector<std::string> command_registrations(const RestFake& rest) {
    std::vector<std::string> out;
    for (const auto& c : rest.calls())
        if (c.method == "PUT") out.push_back(c.target);
    return out;
}

TEST(DiscordStartup, StartsOneBotPerDistinctTokenAndReportsAStaleGlobalToken) {
    Fixture f;
    f.home.write("config.toml", "[channels]\ndiscord_bot_token = \"stale\"\n");
    RestFake rest([&](const RestCall& c) { return discord_api(c, f.gw.url()); });
    auto e = f.env(rest);
    DiscordChannelConfig none, empty, global_copy, own, shared;
    global_copy.bot_token = "stale";
    own.bot_token = "own";
    shared.bot_token = "shared";
    // A sealed token that does not open falls back to the plain one.
    own.bot_token_enc = "bm90LXNlYWxlZA==";
    e.agents = {{"copycat", global_copy}, {"ada", own}, {"bo", shared}, {"cy", shared}, {"dee", empty}};
    vellomar::log::Capture logs;
    auto tasks = f.rt.block_on(start_discord_bots(e));
    EXPECT_EQ(Fixture::labels(tasks), (std::vector<std::string>{"discord:ada", "discord:bo"}));
    EXPECT_TRUE(logs.contains("Discord bot [discord] token stale (HTTP 401 Unauthorized) — skipping; per-agent tokens will handle connectivity"));
    EXPECT_TRUE(f.has_status("discord|down|token invalid"));
    EXPECT_TRUE(logs.contains("Discord bot for agent 'copycat' shares global token — skipping duplicate"));
    EXPECT_TRUE(logs.contains("Discord bot for agent 'cy' shares global token — skipping duplicate"));
    EXPECT_TRUE(logs.contains("🎮 Discord bot [discord:ada] connected: own-bot (103)"));
    EXPECT_TRUE(logs.contains("   Discord [discord:ada] Gateway: " + f.gw.url() + "/?v=10&encoding=json"));
    // Agent bots never register commands, and the global bot did not start.
    EXPECT_TRUE(command_registrations(rest).empty());
    ASSERT_TRUE(f.gw.wait_for_connections(2, 5s));
    Fixture::stop_all(tasks);
}

TEST(DiscordStartup, GlobalBotRegistersCommandsAndFallsBack) {
    Fixture f;
    f.home.write("config.toml", "[channels]\ndiscord_bot_token = \"global\"\n");
    // No application document and no gateway address: the bot's id and the default address serve.
    RestFake rest([&](const RestCall& c) { return discord_api(c, "", false); });
    auto e = f.env(rest);
    e.default_gateway_url = f.gw.url();
    vellomar::log::Capture logs;
    auto tasks = f.rt.block_on(start_discord_bots(e));
    EXPECT_EQ(Fixture::labels(tasks), std::vector<std::string>{"discord"});
    EXPECT_EQ(command_registrations(rest), std::vector<std::string>{"/api/v10/applications/106/commands"});
    EXPECT_TRUE(logs.contains("Discord: registered 11 slash commands"));
    EXPECT_TRUE(logs.contains("   Discord [discord] Gateway: " + f.gw.url() + "/?v=10&encoding=json"));
    ASSERT_TRUE(f.gw.wait_for_connections(1, 5s));
    Fixture::stop_all(tasks);
}

TEST(DiscordStartup, RefusedOrUnreachableTokens) {
    struct Case {
        std::string token;
        bool agents;
        std::string line, status;
    };
    for (const auto& c : {Case{"broken", true, "Discord bot [discord] token invalid (HTTP 500 Internal Server Error)", "discord|down|token invalid"},
                          Case{"stale", false, "Discord bot [discord] token invalid (HTTP 401 Unauthorized)", "discord|down|token invalid"},
                          Case{"garbled", false, "", ""}}) {
        Fixture f;
        f.home.write("config.toml", "[channels]\ndiscord_bot_token = \"" + c.token + "\"\n");
        RestFake rest([&](const RestCall& call) { return discord_api(call, f.gw.url()); });
        auto e = f.env(rest);
        if (c.agents) {
            DiscordChannelConfig other;
            other.bot_token = "x";
            e.agents = {{"zed", other}};
        }
        vellomar::log::Capture logs;
        auto tasks = f.rt.block_on(start_discord_bots(e));
        EXPECT_EQ(tasks.size(), c.agents ? 1u : 0u) << c.token;
        if (!c.line.empty()) {
            EXPECT_TRUE(logs.contains(c.line)) << c.token;
        }
        EXPECT_FALSE(logs.contains("token stale")) << c.token;
        if (!c.status.empty()) {
            EXPECT_TRUE(f.has_status(c.status)) << c.token;
        }
        Fixture::stop_all(tasks);
    }
    // Nothing configured: no request at all.
    Fixture f;
    RestFake rest;
    EXPECT_TRUE(f.rt.block_on(start_discord_bots(f.env(rest))).empty());
    EXPECT_TRUE(rest.calls().empty());
}

TEST(DiscordStartup, HotStartOfTheGlobalBot) {
    Fixture f;
    RestFake rest([&](const RestCall& c) { return discord_api(c, f.gw.url(), false); });
    EXPECT_FALSE(f.rt.block_on(start_discord_bot(f.env(rest))));  // no token: nothing, silently
    EXPECT_TRUE(rest.calls().empty());

    // A token check whose body is not JSON does not stop the hot start.
    f.home.write("config.toml", "[channels]\ndiscord_bot_token = \"garbled\"\n");
    vellomar::log::Capture logs;
    auto task = f.rt.block_on(start_discord_bot(f.env(rest)));
    ASSERT_TRUE(task);
    EXPECT_EQ(task->label, "discord");
    EXPECT_TRUE(logs.contains("Discord: /applications/@me unavailable, using bot_id as app_id fallback"));
    EXPECT_TRUE(logs.contains("Discord: cannot register slash commands — app_id unknown"));
    EXPECT_TRUE(logs.contains("   Discord Gateway: " + f.gw.url() + "/?v=10&encoding=json"));
    EXPECT_TRUE(logs.contains("MESSAGE CONTENT Intent"));
    Fixture::stop_all({*task});

    f.home.write("config.toml", "[channels]\ndiscord_bot_token = \"broken\"\n");
    EXPECT_FALSE(f.rt.block_on(start_discord_bot(f.env(rest))));
    EXPECT_TRUE(logs.contains("Discord bot token invalid (HTTP 500 Internal Server Error)"));
    EXPECT_TRUE(f.has_status("discord|down|token invalid (HTTP 500 Internal Server Error)"));
}

TEST(DiscordStartup, AgentTokenPrefersTheSealedForm) {
    vellomar::test::TempHome home;
    auto sealed = vellomar::security::encrypt_value("sealed-token", home.path());
    ASSERT_TRUE(sealed);
    DiscordChannelConfig c;
    c.bot_token = "plain";
    c.bot_token_enc = *sealed;
    EXPECT_EQ(agent_bot_token(c, home.path()), "sealed-token");
    c.bot_token_enc = "garbage";
    EXPECT_EQ(agent_bot_token(c, home.path()), "plain");
    c.bot_token.clear();
    EXPECT_FALSE(agent_bot_token(c, home.path()));
}

}  // namespace
