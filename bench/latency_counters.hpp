// Median and p99 of per-iteration times as benchmark counters, for the benchmarks that time each
// run themselves (a child process, a round trip), and the floor a `claude` run is held against.
#pragma once

#include "core/subprocess.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace vellomar::bench {

inline void report_latency(benchmark::State& state, std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    if (us.empty()) return;
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// The floor of a reply run: the fake `claude` alone, spawned in print mode with the prompt on
// standard input and read to its end, nothing parsed.
inline void time_fake_claude_alone(benchmark::State& state, const std::string& fake, const std::vector<std::pair<std::string, std::string>>& env) {
    std::vector<double> us;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto command = core::command_for(fake);
        command.args = {"-p", "--model", "m"};
        command.input("What is the answer?");
        for (const auto& [name, value] : env) command.set_env(name, value);
        command.stderr_mode = core::Command::Output::Discard;
        command.time_limit(std::chrono::seconds(30));
        auto out = core::run_process(command);
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        if (!out || !out->status.success()) state.SkipWithError("fake failed");
    }
    report_latency(state, us);
}

}  // namespace vellomar::bench
