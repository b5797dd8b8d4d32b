// truncate_bytes cuts every message and log field at a byte limit: it must stay a view into its
// input. The allocs_per_call counter counts operator new calls made while the loop runs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "core/utf8.hpp"

namespace {
std::atomic<long> allocations{0};
}

void* operator new(std::size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// GCC cannot see that these pair with the operator new above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

const std::string& text_of(int kind) {
    static const std::string ascii(4096, 'a');
    static const std::string cjk = [] {
        std::string s;
        for (int i = 0; i < 1365; ++i) s += "語";
        return s;
    }();
    return kind == 0 ? ascii : cjk;
}

void BM_TruncateBytes(benchmark::State& state) {
    const std::string& text = text_of(static_cast<int>(state.range(0)));
    const auto limit = static_cast<std::size_t>(state.range(1));
    const long before = allocations.load();
    for (auto _ : state) {
        // Opaque inputs: the compiler must not hoist the call out of the loop.
        std::string_view in = text;
        std::size_t lim = limit;
        benchmark::DoNotOptimize(in);
        benchmark::DoNotOptimize(lim);
        auto cut = vellomar::core::truncate_bytes(in, lim);
        benchmark::DoNotOptimize(cut);
    }
    const long made = allocations.load() - before;
    state.counters["allocs_per_call"] = static_cast<double>(made) / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(limit));
}

}  // namespace

// ASCII and three-byte CJK text, cut inside a character (4000 is not a multiple of 3) and not.
BENCHMARK(BM_TruncateBytes)->ArgNames({"cjk", "limit"})->Args({0, 4000})->Args({1, 4000})->Args({1, 3999})->Args({1, 100});

BENCHMARK_MAIN();
