// The next-firing-time search of cron schedules: the cron and heartbeat schedulers ask it for
// every task on every tick. 1,000 schedules, a tenth of them sparse (leap days, a far year,
// wall times inside a daylight-saving gap, days no month has), searched from start instants
// spread over several years. One search per iteration, so the time column is per search.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "core/cron.hpp"
#include "core/cron_tz.hpp"

using namespace vellomar::core;

namespace {

constexpr int SCHEDULES = 1000;

const char* const SPARSE[] = {
    "0 0 0 29 2 ?",            // leap days only
    "0 0 12 1 1 ? 2099",       // one far year
    "0 30 2 ? 3 SUN",          // Sundays of March at 02:30: one of them falls in the New York gap
    "59 59 23 31 12 ?",        // the last second of the year
    "0 0 0 29 2 ? 2097-2100",  // no leap day left before the end of the range
    "0 0 0 30 2 ?",            // never
    "0 0 9 13 * FRI",          // the 13th or a Friday
    "0 0 0 31 4,6,9,11 ?",     // never: those months have 30 days
    "0 15 10 ? * 6 2090",      // Fridays of 2090
    "30 30 1 * 11 ?",          // the repeated hour of a fall-back night
};

std::vector<std::string> expressions() {
    std::vector<std::string> out;
    std::uint64_t seed = 0x9E3779B97F4A7C15ull;
    auto next = [&](std::uint64_t n) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return static_cast<int>(seed % n);
    };
    for (int i = 0; i < SCHEDULES; ++i) {
        if (i % 10 == 0) {
            out.emplace_back(SPARSE[(i / 10) % std::size(SPARSE)]);
            continue;
        }
        std::string s = std::to_string(next(60)) + " ";
        switch (next(4)) {
            case 0: s += "*/" + std::to_string(1 + next(30)) + " "; break;
            case 1: s += std::to_string(next(60)) + "," + std::to_string(next(60)) + " "; break;
            default: s += std::to_string(next(60)) + " ";
        }
        switch (next(4)) {
            case 0: s += "* "; break;
            case 1: s += std::to_string(next(12)) + "-" + std::to_string(12 + next(12)) + " "; break;
            default: s += std::to_string(next(24)) + " ";
        }
        switch (next(5)) {
            case 0: s += std::to_string(1 + next(28)) + " * ?"; break;
            case 1: s += "? * MON-FRI"; break;
            case 2: s += "? " + std::to_string(1 + next(12)) + " " + std::to_string(1 + next(7)); break;
            default: s += "* * ?";
        }
        out.push_back(std::move(s));
    }
    return out;
}

const std::vector<CronSchedule>& schedules() {
    static const std::vector<CronSchedule> all = [] {
        std::vector<CronSchedule> v;
        for (const auto& e : expressions()) {
            auto s = CronSchedule::parse(e);
            if (!s) std::abort();
            v.push_back(*s);
        }
        return v;
    }();
    return all;
}

const std::vector<Timestamp>& starts() {
    static const std::vector<Timestamp> all = [] {
        std::vector<Timestamp> v;
        for (auto text : {"2025-01-01T00:00:00Z", "2025-03-09T06:59:30Z", "2025-06-15T12:34:56.789Z",
                          "2025-11-02T05:30:00Z", "2026-02-28T23:59:59Z", "2027-07-04T18:00:00Z",
                          "2028-02-29T00:00:00Z", "2030-12-31T23:59:59Z"})
            v.push_back(*parse_rfc3339(text));
        return v;
    }();
    return all;
}

void search(benchmark::State& state, TimeZone zone, bool sparse_only) {
    const auto& all = schedules();
    const auto& from = starts();
    std::vector<const CronSchedule*> picked;
    for (int i = 0; i < SCHEDULES; ++i)
        if (!sparse_only || i % 10 == 0) picked.push_back(&all[static_cast<std::size_t>(i)]);
    std::size_t i = 0;
    long found = 0;
    for (auto _ : state) {
        auto next = picked[i % picked.size()]->next_after(from[(i / picked.size()) % from.size()], zone);
        found += next.has_value();
        benchmark::DoNotOptimize(next);
        ++i;
    }
    state.counters["found"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}

void BM_NextUtc(benchmark::State& state) { search(state, TimeZone::utc(), false); }
void BM_NextTaipei(benchmark::State& state) { search(state, *parse_timezone("Asia/Taipei"), false); }
void BM_NextNewYork(benchmark::State& state) { search(state, *parse_timezone("America/New_York"), false); }
void BM_NextSparseUtc(benchmark::State& state) { search(state, TimeZone::utc(), true); }
void BM_NextSparseNewYork(benchmark::State& state) { search(state, *parse_timezone("America/New_York"), true); }

void BM_Parse(benchmark::State& state) {
    const auto all = expressions();
    std::size_t i = 0;
    for (auto _ : state) {
        auto s = CronSchedule::parse(all[i++ % all.size()]);
        benchmark::DoNotOptimize(s);
    }
}

}  // namespace

BENCHMARK(BM_NextUtc);
BENCHMARK(BM_NextTaipei);
BENCHMARK(BM_NextNewYork);
BENCHMARK(BM_NextSparseUtc);
BENCHMARK(BM_NextSparseNewYork);
BENCHMARK(BM_Parse);

BENCHMARK_MAIN();
