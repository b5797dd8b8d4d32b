// Reply cutting and the outbound senders. split_text on 1 MB of chat text with code fences at
// the Telegram (4096) and Discord (1900) limits, beside copying the same text into pieces of the
// same sizes; and send_text requests per second against the local fake, beside bare HttpClient
// POSTs of the same bodies to the same fake.
#include <benchmark/benchmark.h>

#include "core/runtime.hpp"
#include "fakes/fake_http_server.hpp"
#include "gateway/channels/channel_format.hpp"
#include "gateway/channels/sender_factory.hpp"

#include <chrono>
#include <cstdlib>
#include <random>

namespace {

using namespace vellomar;
namespace asio = boost::asio;
namespace channels = vellomar::gateway::channels;

// Chat-like text: paragraphs of sentences, some CJK, and a fenced code block every few paragraphs.
const std::string& chat_text() {
    static const std::string text = [] {
        std::mt19937 rng(7);
        const char* words[] = {"the", "reply", "agent", "會議", "明天", "deploy", "function", "error", "好的", "check"};
        std::string out;
        while (out.size() < 1'000'000) {
            const int sentences = std::uniform_int_distribution<int>(2, 8)(rng);
            for (int s = 0; s < sentences; ++s) {
                const int n = std::uniform_int_distribution<int>(5, 20)(rng);
                for (int w = 0; w < n; ++w) out.append(words[rng() % 10]).append(" ");
                out.append(rng() % 3 == 0 ? "\n" : ". ");
            }
            out.append("\n\n");
            if (rng() % 4 == 0) {
                out.append("```cpp\n");
                const int lines = std::uniform_int_distribution<int>(3, 60)(rng);
                for (int l = 0; l < lines; ++l) out.append("    auto value = compute(input, ").append(std::to_string(l)).append(");\n");
                out.append("```\n\n");
            }
        }
        return out;
    }();
    return text;
}

void BM_SplitText(benchmark::State& state) {
    const auto& text = chat_text();
    const auto limit = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        auto pieces = channels::split_text(text, limit);
        benchmark::DoNotOptimize(pieces.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SplitText)->Arg(4096)->Arg(1900)->Unit(benchmark::kMillisecond);

// The floor: the same text copied into owned pieces of the sizes split_text chose.
void BM_CopyIntoPieces(benchmark::State& state) {
    const auto& text = chat_text();
    std::vector<std::size_t> sizes;
    for (const auto& piece : channels::split_text(text, static_cast<std::size_t>(state.range(0)))) sizes.push_back(piece.size());
    for (auto _ : state) {
        std::vector<std::string> pieces;
        std::size_t pos = 0;
        for (auto size : sizes) {
            const auto take = std::min(size, text.size() - pos);
            pieces.emplace_back(text.substr(pos, take));
            pos += take;
        }
        benchmark::DoNotOptimize(pieces.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CopyIntoPieces)->Arg(4096)->Arg(1900)->Unit(benchmark::kMillisecond);

constexpr int SENDS_PER_ITERATION = 50;
const std::string REPLY = "The deployment finished: 3 services restarted, 0 errors. Next check at 09:00.";

net::HttpClient bench_client() {
    net::HttpClientOptions options;
    options.proxy = net::HttpProxySettings{};
    return net::HttpClient(options);
}

asio::awaitable<void> send_many(const channels::ChannelSender& sender) {
    for (int i = 0; i < SENDS_PER_ITERATION; ++i) {
        auto sent = co_await sender.send_text(REPLY);
        if (!sent) std::abort();
    }
}

asio::awaitable<void> post_many(const net::HttpClient& client, std::string url, std::string body) {
    for (int i = 0; i < SENDS_PER_ITERATION; ++i) {
        auto res = co_await client.post(url, body, "application/json");
        if (!res || !res->ok()) std::abort();
    }
}

// The two run in turns within each iteration, so both see the same machine load (other builds
// on a shared machine move a run's rate several-fold); the counters are requests per second of
// each and the sender's share of the bare rate.
void BM_TelegramSendTextVsBarePost(benchmark::State& state) {
    core::Runtime rt(2);
    test::FakeHttpServer fake;
    fake.respond(200, R"({"ok":true,"result":{}})");
    ::setenv("VELLOMAR_TELEGRAM_API_BASE", fake.base_url().c_str(), 1);
    auto sender = channels::create_sender(channels::ChannelTarget{"telegram", "123", "777:token", std::nullopt}, bench_client());
    ::unsetenv("VELLOMAR_TELEGRAM_API_BASE");
    const auto client = bench_client();
    const std::string url = fake.base_url() + "/bot777:token/sendMessage";
    const std::string body = R"({"chat_id":"123","parse_mode":"Markdown","text":")" + REPLY + R"("})";
    using Clock = std::chrono::steady_clock;
    Clock::duration in_sender{}, in_bare{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        rt.block_on(send_many(*sender));
        auto t1 = Clock::now();
        rt.block_on(post_many(client, url, body));
        auto t2 = Clock::now();
        in_sender += t1 - t0;
        in_bare += t2 - t1;
        state.PauseTiming();
        fake.clear();
        state.ResumeTiming();
    }
    const double sends = static_cast<double>(state.iterations() * SENDS_PER_ITERATION);
    const double sender_rate = sends / std::chrono::duration<double>(in_sender).count();
    const double bare_rate = sends / std::chrono::duration<double>(in_bare).count();
    state.counters["send_text_per_s"] = sender_rate;
    state.counters["bare_post_per_s"] = bare_rate;
    state.counters["share_of_bare"] = sender_rate / bare_rate;
}
BENCHMARK(BM_TelegramSendTextVsBarePost)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
