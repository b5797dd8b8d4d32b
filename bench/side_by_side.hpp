// A measured path and its floor timed in turns (the order swapped every round, so neither always
// runs on the other's warm caches), reported as the median of each and the median of the per-round
// ratios, beside the aim the ratio is held to.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace bench_pair {

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <class F>
double micros(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

struct Pairs {
    std::vector<double> measured, floor, ratio;

    // One round: both paths, the order alternating with the round's number.
    template <class M, class F>
    void round(M&& measure, F&& floor_path) {
        double m = 0, f = 0;
        if (measured.size() % 2 == 0) {
            m = micros(measure);
            f = micros(floor_path);
        } else {
            f = micros(floor_path);
            m = micros(measure);
        }
        measured.push_back(m);
        floor.push_back(f);
        ratio.push_back(m / f);
    }

    void report(benchmark::State& state, const std::string& measured_name, const std::string& floor_name, double aim) const {
        state.counters[measured_name + "_us"] = median(measured);
        state.counters[floor_name + "_us"] = median(floor);
        state.counters["ratio"] = median(ratio);
        state.counters["aim"] = aim;
    }
};

}  // namespace bench_pair
