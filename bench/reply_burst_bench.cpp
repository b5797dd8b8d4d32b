// A burst of new chats against a slow model: 200 chats start a reply turn at once
// (build_reply_with_session, nothing capping how many run together) and the fake `claude` answers
// each after 1 s. Counters: when the first and the last answer came, from the burst's start
// (median over the rounds), beside the floor: the same 200 fakes started at once and awaited
// alone. With the child waits held by pool threads, the pool's size, not the model, set the last.
#include "reply_home.hpp"
#include <benchmark/benchmark.h>

#include "agent/agent_registry.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/subprocess_async.hpp"
#include "gateway/channel_reply/reply_turn.hpp"
#include "gateway/chat/session.hpp"
#include "gateway/runner/claude_runner.hpp"
#include "gateway/runner/runner_context.hpp"
#include "quiet_main.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace cr = vellomar::gateway::channel_reply;
using Clock = std::chrono::steady_clock;
using namespace vellomar;

namespace {

const std::string FAKE = FAKE_CLAUDE_BIN;
constexpr int CHATS = 200;
const std::string& ANSWER = bench_home::REPLY_ANSWER;

using bench_home::write;

struct Installation : bench_home::ReplyInstallation {
    Installation() : ReplyInstallation("reply-burst-bench") {
        write(home / "agents/bench/agent.toml", bench_home::agent_toml("bench", true));
        write(home / "agents/bench/SOUL.md", "You are Bench, a careful assistant.\n");
        bench_home::write_fake_answer(home);
        ::setenv("FAKE_CLAUDE_SLEEP", "1", 1);
        auto registry = std::make_shared<agent::AgentRegistry>(home / "agents");
        (void)registry->scan();
        sessions = gateway::chat::SessionManager::open(home / "sessions.db").value();
        ctx = std::make_shared<cr::ReplyContext>(cr::ReplyContext::create(registry, home, sessions, nullptr, nullptr));
        bench_home::run_with_fake(*ctx, FAKE, home, runner);
    }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// Starts `chats` tasks at once on the runtime and gives the milliseconds, from the start, at
// which each one ended; `failed` counts the ones that did not answer.
template <class MakeTask>
std::vector<double> burst(core::Runtime& rt, int chats, MakeTask make_task, std::atomic<int>& failed) {
    std::vector<double> done_ms;
    std::mutex mu;
    std::latch all(chats);
    const auto start = Clock::now();
    for (int i = 0; i < chats; ++i) {
        asio::co_spawn(rt.io(), make_task(i), [&](std::exception_ptr e, bool ok) {
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (e || !ok) ++failed;
            {
                std::lock_guard lock(mu);
                done_ms.push_back(ms);
            }
            all.count_down();
        });
    }
    all.wait();
    std::sort(done_ms.begin(), done_ms.end());
    return done_ms;
}

void report(benchmark::State& state, const std::vector<double>& first, const std::vector<double>& last, int failed) {
    state.counters["first_ms"] = median(first);
    state.counters["last_ms"] = median(last);
    state.counters["failed"] = failed;
}

void BM_NewChatBurst(benchmark::State& state) {
    static Installation inst;
    core::Runtime rt;
    std::vector<double> first, last;
    std::atomic<int> failed{0};
    int round = 0;
    for (auto _ : state) {
        ++round;
        auto turn = [&](int i) -> asio::awaitable<bool> {
            const std::string session = fmt::format("telegram:burst-{}-{}", round, i);
            const std::string user = fmt::format("{}", round * 1000 + i);
            auto reply = co_await cr::build_reply_with_session(fmt::format("Where is my refund for invoice {}?", i), session, user,
                                                               nullptr, inst.ctx);
            co_return reply == ANSWER;
        };
        auto ms = burst(rt, CHATS, turn, failed);
        first.push_back(ms.front());
        last.push_back(ms.back());
    }
    report(state, first, last, failed);
}
BENCHMARK(BM_NewChatBurst)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The floor: the same fakes, started at once and awaited on the event loop, nothing else done.
void BM_BareFakeBurst(benchmark::State& state) {
    static Installation inst;
    core::Runtime rt;
    std::vector<double> first, last;
    std::atomic<int> failed{0};
    for (auto _ : state) {
        auto run = [](int) -> asio::awaitable<bool> {
            auto command = core::async_command_for(FAKE);
            command.args = {"-p", "--model", "m", "--output-format", "stream-json", "--verbose"};
            command.input("Where is my refund?");
            command.stderr_mode = core::Command::Output::Discard;
            command.time_limit(std::chrono::seconds(60));
            auto out = co_await core::async_run_process(std::move(command));
            co_return out && out->status.success();
        };
        auto ms = burst(rt, CHATS, run, failed);
        first.push_back(ms.front());
        last.push_back(ms.back());
    }
    report(state, first, last, failed);
}
BENCHMARK(BM_BareFakeBurst)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

VELLOMAR_BENCHMARK_QUIET_MAIN()
