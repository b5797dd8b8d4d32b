// The send_message tool against the local Telegram fake, through the MCP dispatch (config.toml
// read, token looked up, request built, the blocking hop onto the tools' runtime), beside a bare
// HttpClient POST of the same body to the same fake, each blocked on one at a time as a
// synchronous handler must.
#include "core/runtime.hpp"
#include "fakes/fake_http_server.hpp"
#include "mcp/dispatch.hpp"
#include "mcp/keys.hpp"
#include "net/http_client.hpp"
#include "side_by_side.hpp"
#include "temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>

namespace {

using namespace vellomar;
using nlohmann::json;

constexpr int SENDS_PER_ROUND = 20;
const std::string MESSAGE_TEXT = "The deployment finished: 3 services restarted, 0 errors. Next check at 09:00.";

void BM_SendMessageVsBarePost(benchmark::State& state) {
    test::FakeHttpServer fake;
    fake.respond(200, R"({"ok":true,"result":{}})");
    bench_tmp::Dir home("messaging-bench");
    std::ofstream(home.path / "config.toml") << "[channels]\ntelegram_bot_token = \"777:token\"\n";
    ::setenv("VELLOMAR_TELEGRAM_API_BASE", fake.base_url().c_str(), 1);
    // The path, not the policy: quota and rate limits out of the way.
    mcp::McpDispatcher dispatcher(home.path, "main", 1'000'000'000, 1e9);
    const auto who = mcp::default_principal();
    const auto ns = *mcp::resolve(who);
    const json params = {{"name", "send_message"},
                         {"arguments", {{"channel", "telegram"}, {"chat_id", "123"}, {"text", MESSAGE_TEXT}}}};
    const json id = 1;

    core::Runtime rt(1);
    net::HttpClientOptions options;
    options.proxy = net::HttpProxySettings{};
    const net::HttpClient client(options);
    const std::string url = fake.base_url() + "/bot777:token/sendMessage";
    const std::string body = json{{"chat_id", "123"}, {"text", MESSAGE_TEXT}}.dump();

    bench_pair::Pairs pairs;
    for (auto _ : state) {
        pairs.round(
            [&] {
                for (int i = 0; i < SENDS_PER_ROUND; ++i) {
                    auto answer = dispatcher.dispatch_tool_call(who, ns, &id, &params);
                    if (answer["result"].contains("isError")) std::abort();
                }
            },
            [&] {
                for (int i = 0; i < SENDS_PER_ROUND; ++i) {
                    auto res = rt.block_on(client.post(url, body, "application/json"));
                    if (!res || !res->ok()) std::abort();
                }
            });
        state.PauseTiming();
        fake.clear();
        state.ResumeTiming();
    }
    ::unsetenv("VELLOMAR_TELEGRAM_API_BASE");
    pairs.report(state, "send_message", "bare_post", 1.3);
}
BENCHMARK(BM_SendMessageVsBarePost)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

}  // namespace

BENCHMARK_MAIN();
