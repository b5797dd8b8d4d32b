// One Telegram bot against a local Bot API fake, with a reply pipeline that answers at once:
// messages per second and the p99 from an update handed out by getUpdates to its answer arriving
// at sendMessage, beside a bare client loop that makes the same exchange (poll, read the update,
// post the answer) with none of the bot's logic.
#include <benchmark/benchmark.h>

#include "core/runtime.hpp"
#include "fakes/fake_http_server.hpp"
#include "gateway/bots/telegram/bot.hpp"
#include "stores/channel_settings.hpp"

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <thread>

namespace {

using namespace vellomar;
using namespace vellomar::gateway::bots::telegram;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int MESSAGES_PER_ITERATION = 200;
constexpr const char* TOKEN = "4242:bench";

net::HttpClientOptions bench_options() {
    net::HttpClientOptions options;
    options.proxy = net::HttpProxySettings{};
    return options;
}

// The fake's side: hands out one update per poll while any are due, and notes when each was
// handed out and when its answer came.
struct Exchange {
    Exchange() {
        const std::string bot = std::string("/bot") + TOKEN;
        fake.on(bot + "/getMe", test::FakeResponse{200, R"({"ok":true,"result":{"id":1,"username":"benchbot"}})"});
        fake.on(bot + "/setMyCommands", test::FakeResponse{200, R"({"ok":true,"result":true})"});
        fake.on(bot + "/getUpdates", [this](const test::SeenRequest&) {
            std::unique_lock lock(mu);
            if (next < total) {
                const int id = next++;
                offered[static_cast<std::size_t>(id)] = Clock::now();
                const json message = {{"message_id", id + 1}, {"chat", {{"id", 5}, {"type", "private"}}},
                                      {"from", {{"id", 6}, {"first_name", "B"}}}, {"text", fmt::format("m{}", id)}};
                return test::FakeResponse{200, json({{"ok", true}, {"result", {{{"update_id", id + 1}, {"message", message}}}}}).dump()};
            }
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return test::FakeResponse{200, R"({"ok":true,"result":[]})"};
        });
        fake.on(bot + "/sendMessage", [this](const test::SeenRequest& r) {
            const auto body = json::parse(r.body, nullptr, false);
            const auto text = body.is_object() ? body.value("text", std::string()) : std::string();
            std::lock_guard lock(mu);
            if (text.starts_with("re: m")) {
                const auto id = static_cast<std::size_t>(std::stoi(text.substr(5)));
                if (id < received.size()) received[id] = Clock::now();
                ++answered;
                cv.notify_all();
            }
            return test::FakeResponse{200, R"({"ok":true,"result":{}})"};
        });
    }

    void offer(int n) {
        std::lock_guard lock(mu);
        next = 0;
        total = n;
        answered = 0;
        offered.assign(static_cast<std::size_t>(n), {});
        received.assign(static_cast<std::size_t>(n), {});
    }
    bool wait_all() {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(60), [this] { return answered >= total; });
    }
    void collect(std::vector<double>& us) {
        std::lock_guard lock(mu);
        for (std::size_t i = 0; i < offered.size(); ++i)
            us.push_back(std::chrono::duration<double, std::micro>(received[i] - offered[i]).count());
    }

    test::FakeHttpServer fake;
    std::mutex mu;
    std::condition_variable cv;
    int next = 0, total = 0, answered = 0;
    std::vector<Clock::time_point> offered, received;
};

// The same exchange with nothing between the poll and the post.
boost::asio::awaitable<void> bare_loop(const net::HttpClient& client, std::string base, int messages) {
    std::int64_t offset = 0;
    for (int done = 0; done < messages;) {
        auto polled = co_await client.get(fmt::format("{}/getUpdates?offset={}&timeout=25", base, offset));
        if (!polled) continue;
        const auto answer = json::parse(polled->body, nullptr, false);
        for (const auto& update : answer["result"]) {
            offset = update["update_id"].get<std::int64_t>() + 1;
            const auto& m = update["message"];
            const json reply = {{"chat_id", m["chat"]["id"]}, {"text", "re: " + m["text"].get<std::string>()},
                                {"parse_mode", "Markdown"}, {"reply_parameters", {{"message_id", m["message_id"]}}}};
            co_await client.post(base + "/sendMessage", reply.dump(), "application/json");
            ++done;
        }
    }
}

void report_p99(benchmark::State& state, const char* name, std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    if (!us.empty()) state.counters[name] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// Both run in turns within each iteration, so both see the same machine load.
void BM_TelegramBotVsBareLoop(benchmark::State& state) {
    core::Runtime rt(2);
    Exchange for_bot, for_bare;
    auto shared = std::make_shared<BotShared>();
    shared->home = std::filesystem::temp_directory_path();
    shared->settings = *stores::ChannelSettingsManager::open(":memory:");
    shared->reply = [](std::string text, std::string, std::string, std::optional<std::string>,
                       gateway::model::ProgressCallback) -> boost::asio::awaitable<std::string> {
        co_return "re: " + text;
    };
    shared->api_root = for_bot.fake.base_url();
    shared->client_options = bench_options();
    auto handle = rt.block_on(spawn_telegram_bot(rt.io().get_executor(), TOKEN, "telegram", std::nullopt, shared));
    if (!handle) {
        state.SkipWithError("the bot did not start");
        return;
    }
    const net::HttpClient bare_client(bench_options());
    const std::string bare_base = for_bare.fake.base_url() + "/bot" + TOKEN;
    Clock::duration in_bot{}, in_bare{};
    std::vector<double> bot_us, bare_us;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for_bot.offer(MESSAGES_PER_ITERATION);
        if (!for_bot.wait_all()) state.SkipWithError("the bot did not answer every message");
        auto t1 = Clock::now();
        for_bare.offer(MESSAGES_PER_ITERATION);
        rt.block_on(bare_loop(bare_client, bare_base, MESSAGES_PER_ITERATION));
        for_bare.wait_all();
        auto t2 = Clock::now();
        in_bot += t1 - t0;
        in_bare += t2 - t1;
        state.PauseTiming();
        for_bot.collect(bot_us);
        for_bare.collect(bare_us);
        for_bot.fake.clear();
        for_bare.fake.clear();
        state.ResumeTiming();
    }
    handle->abort();
    const double messages = static_cast<double>(state.iterations() * MESSAGES_PER_ITERATION);
    const double bot_rate = messages / std::chrono::duration<double>(in_bot).count();
    const double bare_rate = messages / std::chrono::duration<double>(in_bare).count();
    state.counters["bot_msgs_per_s"] = bot_rate;
    state.counters["bare_msgs_per_s"] = bare_rate;
    state.counters["share_of_bare"] = bot_rate / bare_rate;
    report_p99(state, "bot_p99_us", bot_us);
    report_p99(state, "bare_p99_us", bare_us);
    // Let the aborted poller finish its last poll before the runtime goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}
BENCHMARK(BM_TelegramBotVsBareLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
