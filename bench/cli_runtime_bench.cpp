// A follow-up turn through a warm pooled terminal session against a fresh print-mode process of
// the same fake `claude`, and how many pooled sessions fit in a gigabyte.
#include "cli_runtime/pool.hpp"
#include "cli_runtime/session.hpp"
#include "core/subprocess.hpp"
#include "temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace vellomar::cli_runtime;
using Clock = std::chrono::steady_clock;

SpawnOpts fake_opts() {
    SpawnOpts o;
    o.agent_id = "bench";
    o.program = FAKE_TUI;
    o.boot_timeout = std::chrono::seconds(30);
    // The fake records its turns as the real program does; not in the user's ~/.claude.
    static bench_tmp::Dir* transcripts = new bench_tmp::Dir("cli-runtime-bench");
    o.env["CLAUDE_CONFIG_DIR"] = transcripts->path.string();
    return o;
}

void report_percentiles(benchmark::State& state, std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_WarmPooledFollowUp(benchmark::State& state) {
    auto pool = PtyPool::create([](const AgentKey&) { return PtySession::spawn(fake_opts()); }, PoolConfig{});
    const auto key = AgentKey::with_account_and_model("bench", CliKind::Claude, false, std::nullopt, std::nullopt);
    (void)pool->acquire(key);  // warm: spawned and booted once
    std::vector<double> us;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto pooled = pool->acquire(key);
        auto answer = pooled->session->invoke("follow-up question");
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (!answer) state.SkipWithError(answer.error().message().c_str());
    }
    report_percentiles(state, us);
    pool->shutdown_all();
}
BENCHMARK(BM_WarmPooledFollowUp)->Iterations(300)->Unit(benchmark::kMicrosecond);

void BM_FreshPrintModeProcess(benchmark::State& state) {
    std::vector<double> us;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto cmd = vellomar::core::command_for(FAKE_TUI);
        cmd.arg("-p").arg("follow-up question");
        auto out = vellomar::core::run_process(cmd);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (!out || out->stdout_text.empty()) state.SkipWithError("print-mode run failed");
    }
    report_percentiles(state, us);
}
BENCHMARK(BM_FreshPrintModeProcess)->Iterations(300)->Unit(benchmark::kMicrosecond);

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// Memory of N pooled sessions: the runtime's own share (this process) and the fake children.
void BM_SessionsPerGiB(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const long before = rss_kib(::getpid());
        std::vector<std::shared_ptr<PtySession>> sessions;
        for (int i = 0; i < n; ++i) {
            auto s = PtySession::spawn(fake_opts());
            if (!s) return state.SkipWithError(s.error().message().c_str());
            sessions.push_back(*s);
        }
        const long runtime_kib = rss_kib(::getpid()) - before;
        long child_kib = 0;
        for (auto& s : sessions) child_kib += rss_kib(static_cast<pid_t>(s->pid()));
        const double per_session_runtime = static_cast<double>(std::max(runtime_kib, 1L)) / n;
        const double per_session_total = static_cast<double>(runtime_kib + child_kib) / n;
        state.counters["runtime_kib_per_session"] = per_session_runtime;
        state.counters["fake_child_kib_per_session"] = static_cast<double>(child_kib) / n;
        state.counters["sessions_per_gib_runtime_only"] = 1048576.0 / per_session_runtime;
        state.counters["sessions_per_gib_with_fake_child"] = 1048576.0 / per_session_total;
        for (auto& s : sessions) s->shutdown();
    }
}
BENCHMARK(BM_SessionsPerGiB)->Arg(50)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
