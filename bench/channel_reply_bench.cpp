// The reply model invocation's own cost. One fresh reply run (prompt file, child with the prompt
// on standard input, stream read line by line, silence watch) against the fake `claude`
// answering at once, beside the same fake spawned and read to its end; median_us and p99_us are
// over the 1,000 runs. And reading a 10 MB mixed stream-JSON output through the stream rules,
// beside parsing the same lines with the JSON library alone (bytes per second).
#include "latency_counters.hpp"
#include <benchmark/benchmark.h>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/subprocess.hpp"
#include "gateway/model/cli_call.hpp"
#include "gateway/model/stream.hpp"
#include "quiet_main.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;
namespace model = vellomar::gateway::model;
using Clock = std::chrono::steady_clock;

namespace {

const std::string FAKE = FAKE_CLAUDE_BIN;

struct BenchHome {
    fs::path dir;
    BenchHome() {
        dir = fs::temp_directory_path() / ("vellomar-reply-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir / "tmp");
        std::ofstream(dir / "stream.jsonl")
            << R"({"type":"system","subtype":"init","session_id":"s"})" "\n"
            << R"({"type":"assistant","message":{"content":[{"type":"text","text":"Here is the answer."}]}})" "\n"
            << R"({"type":"result","subtype":"success","is_error":false,"result":"Here is the answer.","usage":{"input_tokens":1200,"output_tokens":80}})" "\n";
        ::setenv("FAKE_CLAUDE_STREAM", (dir / "stream.jsonl").c_str(), 1);
        ::unsetenv("FAKE_CLAUDE_ACCOUNTS");
        ::unsetenv("FAKE_CLAUDE_LOG");
        ::setenv("ANTHROPIC_API_KEY", "sk-bench", 1);
    }
    ~BenchHome() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

BenchHome& bench_home() {
    static BenchHome h;
    return h;
}

void BM_ReplyRun(benchmark::State& state) {
    auto& h = bench_home();
    vellomar::core::Runtime rt(2);
    model::CallOptions options;
    options.locate_claude = [] { return std::optional<std::string>(FAKE); };
    options.temp_dir = h.dir / "tmp";
    const std::string system_prompt(10'000, 's');
    auto progress = std::make_shared<const std::function<void(model::ProgressEvent)>>([](model::ProgressEvent) {});
    std::vector<double> us;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto reply = rt.block_on(model::spawn_claude_cli_with_env(model::ModelRequest{
            .prompt = "What is the answer?", .model = "m", .system_prompt = system_prompt, .home = h.dir, .options = options,
            .progress = progress}));
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (!reply) state.SkipWithError(reply.error().text.c_str());
    }
    vellomar::bench::report_latency(state, us);
}
BENCHMARK(BM_ReplyRun)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The fake alone: the same stream, read to its end, nothing parsed.
void BM_ReplyFakeAlone(benchmark::State& state) {
    bench_home();
    vellomar::bench::time_fake_claude_alone(state, FAKE, {});
}
BENCHMARK(BM_ReplyFakeAlone)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// About 10 MB of what a long tool-using reply prints: text, thinking and tool_use blocks,
// system and user events, and results.
const std::vector<std::string>& mixed_stream() {
    static const std::vector<std::string> lines = [] {
        const std::string samples[] = {
            R"({"type":"system","subtype":"init","session_id":"s","model":"m","tools":["Read","Edit","Bash"]})",
            R"({"type":"assistant","message":{"stop_reason":"tool_use","content":[{"type":"thinking","thinking":"Let me look at the file first to see what it holds before editing anything."},{"type":"tool_use","id":"t1","name":"Read","input":{"file_path":"/home/user/project/src/main.cpp"}}]}})",
            R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"#include <iostream>\nint main() {\n  std::cout << \"hello\";\n}\n"}]}})",
            R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t2","name":"Bash","input":{"command":"grep -rn \"TODO\" src | head -50"}}]}})",
            R"({"type":"assistant","message":{"stop_reason":"end_turn","content":[{"type":"text","text":"I read the file and found two places to change. \u4f60\u597d, here is the plan: first the loop, then the error handling, then the tests."}]}})",
            R"({"type":"result","subtype":"success","is_error":false,"result":"Done: two changes made.","usage":{"input_tokens":1200,"output_tokens":80,"cache_read_input_tokens":3000}})",
        };
        std::vector<std::string> out;
        std::size_t bytes = 0;
        for (std::size_t i = 0; bytes < 10'000'000; ++i) {
            out.push_back(samples[i % std::size(samples)]);
            bytes += out.back().size() + 1;
        }
        return out;
    }();
    return lines;
}

std::size_t stream_bytes() {
    std::size_t n = 0;
    for (const auto& l : mixed_stream()) n += l.size() + 1;
    return n;
}

void BM_StreamReading(benchmark::State& state) {
    const auto& lines = mixed_stream();
    std::size_t events = 0;
    auto progress = std::make_shared<const std::function<void(model::ProgressEvent)>>([&](model::ProgressEvent) { ++events; });
    for (auto _ : state) {
        model::StreamReader reader(progress);
        for (const auto& l : lines) reader.feed(l);
        benchmark::DoNotOptimize(reader.candidate().size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream_bytes()));
}
BENCHMARK(BM_StreamReading)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_StreamJsonParseOnly(benchmark::State& state) {
    const auto& lines = mixed_stream();
    for (auto _ : state) {
        std::size_t n = 0;
        for (const auto& l : lines) {
            auto j = nlohmann::json::parse(l, nullptr, false);
            n += j.is_discarded() ? 0 : 1;
        }
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream_bytes()));
}
BENCHMARK(BM_StreamJsonParseOnly)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

VELLOMAR_BENCHMARK_QUIET_MAIN()
