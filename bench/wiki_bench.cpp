// The wiki at 1,000 pages: the injection context every agent turn builds (plain and ranked
// against a message), wiki search as the tools call it, and a full side-index rebuild. Per-call
// p50 and p99 are reported as counters (microseconds).
//
// The wiki is written once per run in a temp directory (VELLOMAR_BENCH_DIR overrides its parent)
// that is removed at exit: 1,000 pages of about 1.5 KB, 20 of them in the identity and core
// layers, spread over the four topic directories.
#include <benchmark/benchmark.h>

#include "core/log.hpp"
#include "wiki_fixture.hpp"
#include "memory/wiki/ranked_injection.hpp"
#include "memory/wiki/wiki_store.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace vellomar::memory::wiki;

constexpr int PAGES = 1000;

struct Fixture {
    fs::path root;
    fs::path wiki;
    Fixture() {
        const char* parent = std::getenv("VELLOMAR_BENCH_DIR");
        root = fs::path(parent ? parent : fs::temp_directory_path().c_str()) / fmt::format("wiki-bench-{}", ::getpid());
        wiki = root / "agents/bench/wiki";
        vellomar::bench::write_wiki_pages(wiki, PAGES);
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

template <class F>
void timed(benchmark::State& state, F&& f) {
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_InjectionContext(benchmark::State& state) {
    WikiStore store(fixture().wiki);
    timed(state, [&] { benchmark::DoNotOptimize(store.build_injection_context(6000)); });
}
BENCHMARK(BM_InjectionContext)->Unit(benchmark::kMillisecond);

void BM_RankedInjection(benchmark::State& state) {
    WikiStore store(fixture().wiki);
    auto tracker = CitationTracker::with_ttl(std::chrono::hours(1));
    CitationContext ctx{"bench", "turn", std::nullopt, tracker};
    timed(state, [&] {
        benchmark::DoNotOptimize(ranked_wiki_injection(store, "Where is my refund for the last invoice?", 6000, &ctx));
        tracker->drain("turn");
    });
}
BENCHMARK(BM_RankedInjection)->Unit(benchmark::kMillisecond);

void BM_Search(benchmark::State& state) {
    WikiStore store(fixture().wiki);
    timed(state, [&] { benchmark::DoNotOptimize(store.search("refund warehouse", 10)); });
}
BENCHMARK(BM_Search)->Unit(benchmark::kMillisecond);

void BM_RebuildSideIndex(benchmark::State& state) {
    WikiStore store(fixture().wiki);
    timed(state, [&] { benchmark::DoNotOptimize(store.rebuild_fts()); });
}
BENCHMARK(BM_RebuildSideIndex)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    vellomar::log::set_filter(vellomar::log::Filter{vellomar::log::Level::Error, {}});
    benchmark::Initialize(&argc, argv);
    fixture();
    // Pages changed in the last two seconds are always read again; a wiki at rest is the case
    // every turn meets.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
