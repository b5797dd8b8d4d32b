// The dashboard's channel and agent edits. A hot restart: `channels.add` of the token the global
// Telegram bot polls with, from the request to the new poller's first getUpdates at the Bot API
// fake, beside spawn_telegram_bot on the same fake (getMe to first getUpdates). And
// `agents.update` of one value on the 200-agent home beside edit_agent_toml plus a blocking
// rescan of that home. Each pair runs in turns (side_by_side.hpp). BOT_EDITS_SPLIT=1 adds where
// a restart's time goes: the hot start alone, the stop alone, and the request until its answer.
#include <benchmark/benchmark.h>

#include "agent/agent_file.hpp"
#include "agent_home.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/toml_edit.hpp"
#include "fakes/fake_http_server.hpp"
#include "gateway/channel_reply/reply_context.hpp"
#include "gateway/bots/telegram/bot.hpp"
#include "gateway/handlers/agent_snapshots.hpp"
#include "gateway/handlers/channel_edits_deps.hpp"
#include "gateway/handlers/registry.hpp"
#include "gateway/handlers/state.hpp"
#include "side_by_side.hpp"
#include "stores/channel_settings.hpp"
#include "gateway/server/channel_control.hpp"

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

namespace {

using namespace vellomar;
namespace gs = gateway::server;
namespace gh = gateway::handlers;
namespace tg = gateway::bots::telegram;
using nlohmann::json;

constexpr const char* TOKEN = "4242:bench";

net::HttpClientOptions direct() {
    net::HttpClientOptions o;
    o.proxy = net::HttpProxySettings{};
    return o;
}

auth::UserContext admin() {
    auth::UserContext u;
    u.user_id = "bench";
    u.role = auth::UserRole::Admin;
    return u;
}

// The Bot API fake: a poll waits like a long poll; the first getUpdates after a getMe is the
// new poller's.
struct BotApi {
    BotApi() {
        const std::string bot = std::string("/bot") + TOKEN;
        fake.on(bot + "/getMe", [this](const test::SeenRequest&) {
            std::lock_guard lock(mu);
            got_me = true;
            return test::FakeResponse{200, R"({"ok":true,"result":{"id":1,"username":"benchbot"}})"};
        });
        fake.on(bot + "/setMyCommands", test::FakeResponse{200, R"({"ok":true,"result":true})"});
        fake.on(bot + "/getUpdates", [this](const test::SeenRequest&) {
            {
                std::lock_guard lock(mu);
                if (got_me && !polled) {
                    polled = true;
                    cv.notify_all();
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return test::FakeResponse{200, R"({"ok":true,"result":[]})"};
        });
    }
    void arm() {
        std::lock_guard lock(mu);
        got_me = polled = false;
    }
    bool wait_polled() {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(30), [this] { return polled; });
    }
    test::FakeHttpServer fake;
    std::mutex mu;
    std::condition_variable cv;
    bool got_me = false, polled = false;
};

struct OneChannel final : gs::ChannelControl {
    std::shared_ptr<tg::TelegramChannel> telegram;
    boost::asio::awaitable<bool> hot_start_global(std::string) override { co_return co_await telegram->hot_start_global(); }
    boost::asio::awaitable<std::vector<std::string>> restart_all(std::string, std::shared_ptr<const agent::AgentRegistry> a) override {
        co_return co_await telegram->restart_all(std::move(a));
    }
    boost::asio::awaitable<void> stop(std::string key) override { co_await telegram->stop_bot(key); }
};

void BM_HotRestartVsSpawn(benchmark::State& state) {
    log::set_filter(*log::Filter::parse("error"));
    bench_home::Home dir;  // a temporary directory; its agents are not used here
    const auto home = dir.agents().parent_path() / "hot";
    std::filesystem::create_directories(home / "agents");
    std::ofstream(home / "config.toml") << "[channels]\ntelegram_bot_token = \"" << TOKEN << "\"\n";
    BotApi api, floor_api;
    ::setenv("VELLOMAR_TELEGRAM_API_BASE", api.fake.base_url().c_str(), 1);
    core::Runtime rt(2);

    tg::TelegramOptions options;
    options.client_options = direct();
    auto channel = std::make_shared<tg::TelegramChannel>(
        [](std::string text, std::string, std::string, std::optional<std::string>, gateway::model::ProgressCallback)
            -> boost::asio::awaitable<std::string> { co_return text; },
        options);
    std::stop_source stop;
    gateway::bots::ChannelContext ctx;
    ctx.executor = rt.io().get_executor();
    ctx.home = home;
    ctx.stop = stop.get_token();
    ctx.registry = std::make_shared<agent::AgentRegistry>(home / "agents");
    auto status = std::make_shared<gs::ChannelStatusMap>();
    ctx.reply = std::make_shared<const gateway::channel_reply::ReplyContext>(
        gateway::channel_reply::ReplyContext::create(ctx.registry, home, nullptr, status, nullptr));
    gateway::bots::RouteHandle routes("Telegram channel");
    api.arm();
    rt.block_on(channel->start(ctx, routes));
    if (!api.wait_polled()) {
        state.SkipWithError("the bot did not start");
        return;
    }
    gs::AppState app;
    app.home = home;
    gh::fill_state(app);
    auto control = std::make_shared<OneChannel>();
    control->telegram = channel;
    app.families.get<gh::ChannelEditsDeps>().control.store(control);

    auto shared = std::make_shared<tg::BotShared>();
    shared->home = home;
    shared->settings = *stores::ChannelSettingsManager::open(":memory:");
    shared->reply = [](std::string text, std::string, std::string, std::optional<std::string>,
                       gateway::model::ProgressCallback) -> boost::asio::awaitable<std::string> { co_return text; };
    shared->api_root = floor_api.fake.base_url();
    shared->client_options = direct();

    bench_pair::Pairs pairs;
    const json params = {{"type", "telegram"}, {"config", {{"token", TOKEN}}}};
    for (auto _ : state) {
        std::optional<tg::PollerHandle> floor_bot;
        pairs.round(
            [&] {
                api.arm();
                auto out = rt.block_on(gh::dispatch(app, "channels.add", params, admin()));
                if (!out.reply.response()->ok || !api.wait_polled()) state.SkipWithError("the restart failed");
            },
            [&] {
                floor_api.arm();
                floor_bot = rt.block_on(tg::spawn_telegram_bot(rt.io().get_executor(), TOKEN, "floor", std::nullopt, shared));
                if (!floor_bot || !floor_api.wait_polled()) state.SkipWithError("the spawn failed");
            });
        state.PauseTiming();
        if (floor_bot) {
            floor_bot->abort();
            while (floor_bot->running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        state.ResumeTiming();
    }
    pairs.report(state, "hot_restart", "spawn", 1.3);
    if (std::getenv("BOT_EDITS_SPLIT")) {
        std::vector<double> direct_us, stop_us, dispatch_us;
        for (int i = 0; i < 20; ++i) {
            api.arm();
            direct_us.push_back(bench_pair::micros([&] { rt.block_on(channel->hot_start_global()); api.wait_polled(); }));
            stop_us.push_back(bench_pair::micros([&] { rt.block_on(channel->stop_bot("telegram")); }));
            api.arm();
            dispatch_us.push_back(bench_pair::micros([&] { rt.block_on(gh::dispatch(app, "channels.add", params, admin())); }));
            api.wait_polled();
        }
        state.counters["split_hot_start_us"] = bench_pair::median(direct_us);
        state.counters["split_stop_us"] = bench_pair::median(stop_us);
        state.counters["split_dispatch_reply_us"] = bench_pair::median(dispatch_us);
    }
    rt.block_on(channel->stop());
}

void BM_AgentsUpdateVsEditAndRescan(benchmark::State& state) {
    log::set_filter(*log::Filter::parse("error"));
    bench_home::Home home;
    core::Runtime rt(2);
    gs::AppState app;
    app.home = home.agents().parent_path();
    gh::fill_state(app);
    (void)gh::agent_snapshots(app).rescan_blocking();
    gh::AgentSnapshots floor_snapshots(home.agents());
    bench_pair::Pairs pairs;
    int n = 0;
    for (auto _ : state) {
        ++n;
        pairs.round(
            [&] {
                auto out = rt.block_on(gh::dispatch(app, "agents.update", json{{"agent_id", "agent42"}, {"display_name", fmt::format("u{}", n)}}, admin()));
                if (!out.reply.response()->ok) state.SkipWithError("agents.update failed");
            },
            [&] {
                if (!agent::edit_agent_toml(home.agents() / "agent43", "agent", "display_name", core::toml::Value::text(fmt::format("e{}", n))))
                    state.SkipWithError("the edit failed");
                (void)floor_snapshots.rescan_blocking();
            });
    }
    pairs.report(state, "agents_update", "edit_and_rescan", 1.2);
}

BENCHMARK(BM_HotRestartVsSpawn)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_AgentsUpdateVsEditAndRescan)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
