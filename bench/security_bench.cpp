// Every inbound chat message passes scan_input (and with it the normaliser), and every one asks
// the circuit breaker registry about its scope. Both must cost time linear in their input
// whatever a sender puts in it: compare the bytes_per_second of one kind across the three sizes.
#include <benchmark/benchmark.h>

#include "core/log.hpp"
#include "security/circuit_breaker.hpp"
#include "security/input_guard.hpp"
#include "security/unicode_normalizer.hpp"

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <malloc.h>

namespace {

using namespace vellomar::security;

enum Kind { MixedZhEn, EscRun, OscUnterminated, CsiUnterminated, ZeroWidth, CombiningPile, MixedScripts };

std::string fill(std::size_t size, std::string_view head, std::string_view unit) {
    std::string s(head);
    while (s.size() < size) s += unit;
    return s;
}

std::string make_text(Kind kind, std::size_t size) {
    switch (kind) {
        case MixedZhEn:
            return fill(size, "",
                        "今天下午三點在台北101開會，請準備 Q3 revenue report 和 customer feedback。"
                        "我們也要討論新的 onboarding flow，記得帶筆電！Thanks, 明天見。\n");
        case EscRun: return fill(size, "", "\x1b");
        case OscUnterminated: return fill(size, "", "\x1b]0;");
        case CsiUnterminated: return fill(size, "", "\x1b[1;22;333;");
        case ZeroWidth: return fill(size, "", "ign\u200bore\u200c \u200dprev\u2060ious\ufeff ");
        case CombiningPile: return fill(size, "a", "\u0301");
        case MixedScripts: return fill(size, "", "p\u0430yp\u0430l \u0455ecure l\u043egin ");
    }
    return {};
}

constexpr const char* KIND_NAMES[] = {"mixed_zh_en", "esc_run",  "osc_unterminated", "csi_unterminated",
                                      "zero_width",  "combining_pile", "mixed_scripts"};

template <class F>
void run_text(benchmark::State& state, F&& f) {
    const auto kind = static_cast<Kind>(state.range(0));
    const auto text = make_text(kind, static_cast<std::size_t>(state.range(1)));
    state.SetLabel(KIND_NAMES[kind]);
    for (auto _ : state) benchmark::DoNotOptimize(f(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

void BM_ScanInput(benchmark::State& state) {
    run_text(state, [](const std::string& t) { return scan_input(t, 60).score; });
}

void BM_Sanitize(benchmark::State& state) {
    const NormalizerConfig guard{};
    run_text(state, [&](const std::string& t) { return UnicodeNormalizer::sanitize(t, guard).text.size(); });
}

void text_args(benchmark::internal::Benchmark* b) {
    for (int kind = MixedZhEn; kind <= MixedScripts; ++kind) {
        for (std::int64_t size : {1 << 10, 64 << 10, 1 << 20}) b->Args({kind, size});
    }
    b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_ScanInput)->Apply(text_args);
BENCHMARK(BM_Sanitize)->Apply(text_args);

// One check per call, visiting the scopes in turn; the injected clock moves so that each scope
// sees one message every 100 s and the breakers stay closed, as in normal traffic.
// The registry is built and warmed (every scope's text history full) once, outside the timing.
struct BreakerFixture {
    std::shared_ptr<MonoTime> now = std::make_shared<MonoTime>(std::chrono::hours(24));
    std::chrono::milliseconds step;
    CircuitBreakerRegistry reg{CircuitBreakerConfig{}, [now = now, &step = step] { return *now += step; }};
    std::vector<std::string> keys;
    const std::string texts[3] = {"早安，今天的會議幾點開始？", "Please send me the quarterly report by Friday.", "ok 👍 收到"};
    std::size_t next = 0, round = 0;

    explicit BreakerFixture(std::size_t scopes) : step(100'000 / static_cast<std::int64_t>(scopes)) {
        keys.reserve(scopes);
        for (std::size_t i = 0; i < scopes; ++i) keys.push_back("discord:" + std::to_string(1'000'000'000'000ULL + i * 7919));
        for (std::size_t i = 0; i < 5 * scopes; ++i) check();
    }
    BreakerDecision check() {
        auto d = reg.check_inbound(keys[next], texts[round % 3]);
        if (++next == keys.size()) {
            next = 0;
            ++round;
        }
        return d;
    }
};

void BM_CircuitBreakerCheck(benchmark::State& state) {
    static std::map<std::int64_t, std::unique_ptr<BreakerFixture>> fixtures;
    auto& slot = fixtures[state.range(0)];
    if (!slot) slot = std::make_unique<BreakerFixture>(static_cast<std::size_t>(state.range(0)));
    BreakerFixture& fixture = *slot;
    std::size_t refused = 0;
    for (auto _ : state) refused += fixture.check().kind != BreakerDecision::Kind::Allow;
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.counters["not_allowed"] = static_cast<double>(refused);
}
// 100 scopes fit in the caches; 100,000 show the cost of a registry that does not.
BENCHMARK(BM_CircuitBreakerCheck)->Arg(100)->Arg(100'000);

}  // namespace

int main(int argc, char** argv) {
    // The adversarial inputs make the normaliser warn on every call; keep stderr for the results.
    vellomar::log::Filter quiet;
    quiet.default_level = vellomar::log::Level::Off;
    vellomar::log::set_filter(quiet);
    // Keep freed memory in the heap, as a long-running gateway's warm heap does. Otherwise every
    // call on a text of 64 KB or more maps fresh pages, and on virtual machines whose page faults
    // cost microseconds that cost hides the guards' own. VELLOMAR_BENCH_COLD_HEAP=1 measures it.
    if (std::getenv("VELLOMAR_BENCH_COLD_HEAP") == nullptr) {
        mallopt(M_MMAP_THRESHOLD, 64 << 20);
        mallopt(M_TRIM_THRESHOLD, 256 << 20);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
