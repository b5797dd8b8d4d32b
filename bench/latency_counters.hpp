// Median and p99 of per-iteration times as benchmark counters, for the benchmarks that time each
// run themselves (a child process, a round trip).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace vellomar::bench {

inline void report_latency(benchmark::State& state, std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    if (us.empty()) return;
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

}  // namespace vellomar::bench
