// The turn runner's own cost per turn, measured against the fake `claude` answering at once:
// one rotated print-mode turn (rotator cache hit, prompt file, child, stream, rotator report)
// beside the same fake spawned and read directly, so the difference is ours. Each turn's time is
// kept; median_us and p99_us are over the 1,000 turns of a run. Also telemetry inserts per second.
#include "latency_counters.hpp"
#include <benchmark/benchmark.h>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/subprocess.hpp"
#include "gateway/runner/runner_context.hpp"
#include "stores/cost_telemetry.hpp"
#include "quiet_main.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;
namespace cr = vellomar::gateway::runner;
namespace model = vellomar::gateway::model;
namespace ct = vellomar::stores;
using Clock = std::chrono::steady_clock;

namespace {

const std::string FAKE = FAKE_CLAUDE_BIN;

struct Home {
    fs::path dir;
    Home() {
        dir = fs::temp_directory_path() / ("vellomar-runner-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir / "accounts" / "sk-bench");
        std::ofstream(dir / "config.toml") << "[[accounts]]\nid = \"bench\"\napi_key = \"sk-bench\"\n";
        std::ofstream(dir / "accounts" / "sk-bench" / "fake-stream.jsonl")
            << R"({"type":"system","subtype":"init","session_id":"s"})" "\n"
            << R"({"type":"assistant","message":{"content":[{"type":"text","text":"Here is the answer."}],"usage":{"input_tokens":1200,"output_tokens":80}}})" "\n"
            << R"({"type":"result","is_error":false,"result":"Here is the answer.","usage":{"input_tokens":1200,"output_tokens":80}})" "\n";
        ::setenv("FAKE_CLAUDE_ACCOUNTS", (dir / "accounts").c_str(), 1);
        ::unsetenv("FAKE_CLAUDE_LOG");
        ::unsetenv("ANTHROPIC_API_KEY");
    }
    ~Home() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Home& home() {
    static Home h;
    return h;
}

void BM_RotatedTurn(benchmark::State& state) {
    auto& h = home();
    vellomar::core::Runtime rt(2);
    cr::RunnerContext runner(cr::RunnerOptions{.rotator_hooks = {{}, [] { return std::optional<std::string>(FAKE); }}});
    model::CallOptions options;
    options.locate_claude = [] { return std::optional<std::string>(FAKE); };
    const std::string system_prompt(10'000, 's');
    std::vector<double> us;
    for (auto _ : state) {
        const auto start = Clock::now();
        cr::RotationRequest req{h.dir, "bench", "What is the answer?", "m", system_prompt, std::nullopt, std::nullopt,
                                ct::RequestType::Dispatch, false};
        auto reply = rt.block_on(cr::call_with_rotation(req, {}, runner, options));
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (!reply) state.SkipWithError(reply.error().text.c_str());
    }
    vellomar::bench::report_latency(state, us);
}
BENCHMARK(BM_RotatedTurn)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The fake alone: spawned with the same account and read to its end, nothing parsed.
void BM_FakeClaudeAlone(benchmark::State& state) {
    home();
    vellomar::bench::time_fake_claude_alone(state, FAKE, {{"ANTHROPIC_API_KEY", "sk-bench"}});
}
BENCHMARK(BM_FakeClaudeAlone)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_TelemetryInsert(benchmark::State& state) {
    auto& h = home();
    std::error_code ec;
    fs::remove(h.dir / "bench_telemetry.db", ec);
    auto t = ct::CostTelemetry::open(h.dir / "bench_telemetry.db");
    if (!t) {
        state.SkipWithError(t.error().c_str());
        return;
    }
    for (auto _ : state) (*t)->record("bench", ct::RequestType::Chat, "m", {1200, 3000, 200, 80});
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TelemetryInsert)->UseRealTime();

}  // namespace

VELLOMAR_BENCHMARK_QUIET_MAIN()
