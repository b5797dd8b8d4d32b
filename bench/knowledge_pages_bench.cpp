// The dashboard's knowledge pages through the gateway's /ws socket beside the store call each one
// answers from, in the same program on the same files: `wiki.search` over a 5,000-page wiki beside
// WikiStore::search, and `memory.search` over 100,000 memories of 10 agents beside the memory
// engine's own search. The difference is the socket, the method table and the JSON of the hits.
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/time.hpp"
#include "memory/sqlite_memory_engine.hpp"
#include "memory/wiki/wiki_store.hpp"
#include "side_by_side.hpp"
#include "temp_dir.hpp"
#include "wiki_fixture.hpp"
#include "ws_gateway.hpp"

#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace vellomar;

constexpr int WIKI_PAGES = 5000;
constexpr int MEMORY_AGENTS = 10;
constexpr int MEMORIES_PER_AGENT = 10'000;
constexpr std::size_t HIT_LIMIT = 10;

// Words of made-up text, the first ones far more common than the rest, as in real notes.
std::string memory_word(std::mt19937& rng) {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    return fmt::format("w{}", static_cast<int>(4000 * u * u * u));
}

struct Home {
    bench_tmp::Dir tmp{"vellomar-knowledge-bench"};
    const fs::path& dir = tmp.path;
    Home() {
        const auto start = std::chrono::steady_clock::now();
        vellomar::bench::write_wiki_pages(dir / "agents/bench/wiki", WIKI_PAGES);
        fill_memories();
        std::fprintf(stderr, "fixture built in %.1f s\n",
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }

    void fill_memories() const {
        auto engine = memory::SqliteMemoryEngine::open(dir / "memory.db").value();
        std::mt19937 rng(5);
        const auto now = core::now_utc();
        for (int a = 0; a < MEMORY_AGENTS; ++a) {
            const auto agent = fmt::format("agent{}", a);
            std::vector<core::MemoryEntry> entries(MEMORIES_PER_AGENT);
            for (int i = 0; i < MEMORIES_PER_AGENT; ++i) {
                auto& e = entries[static_cast<std::size_t>(i)];
                e.id = fmt::format("m-{}-{}", a, i);
                e.agent_id = agent;
                for (int w = std::uniform_int_distribution<int>(8, 30)(rng); w > 0; --w) e.content += memory_word(rng) + ' ';
                e.timestamp = now - std::chrono::seconds(std::uniform_int_distribution<int>(0, 365 * 86'400)(rng));
                e.tags = {"bench"};
                e.source_event = "bench";
            }
            if (engine->store_many(agent, entries).stored != entries.size()) std::abort();
        }
    }
};

struct Fixture {
    Home home;
    bench_ws::Gateway gateway{home.dir};
    bench_ws::Session session{gateway.port()};
};

Fixture& fixture() {
    log::set_filter(log::Filter{.default_level = log::Level::Error});
    static Fixture f;
    return f;
}

void BM_WikiSearchBesideStore(benchmark::State& state) {
    auto& f = fixture();
    const memory::wiki::WikiStore store(f.home.dir / "agents/bench/wiki");
    static constexpr const char* QUERIES[] = {"refund invoice", "warehouse", "supplier quality", "meeting schedule budget"};
    bench_pair::Pairs pairs;
    std::size_t round = 0;
    for (auto _ : state) {
        const std::string query = QUERIES[round++ % std::size(QUERIES)];
        std::size_t by_socket = 0, by_store = 0;
        pairs.round(
            [&] {
                auto out = f.session.answer("wiki.search", {{"agent_id", "bench"}, {"query", query}, {"limit", HIT_LIMIT}});
                by_socket = out["payload"]["hits"].size();
            },
            [&] { by_store = store.search(query, HIT_LIMIT).size(); });
        if (by_socket != by_store || by_store == 0) {
            state.SkipWithError("the method and the store found different hits");
            return;
        }
    }
    pairs.report(state, "wiki_search_ws", "wiki_store_search", 1.2);
}
BENCHMARK(BM_WikiSearchBesideStore)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_MemorySearchBesideEngine(benchmark::State& state) {
    auto& f = fixture();
    auto engine = memory::SqliteMemoryEngine::open(f.home.dir / "memory.db").value();
    std::mt19937 rng(9);
    bench_pair::Pairs pairs;
    // The same method called in this process, without the socket and its thread hand-offs: the
    // split of the difference between the handler and the way to it.
    core::Runtime rt{1};
    std::vector<double> in_process_us;
    vellomar::auth::UserContext admin;
    admin.role = vellomar::auth::UserRole::Admin;
    for (auto _ : state) {
        // Words people look for: neither the commonest nor ones met once.
        const auto agent = fmt::format("agent{}", std::uniform_int_distribution<int>(0, MEMORY_AGENTS - 1)(rng));
        const auto query = fmt::format("w{}", std::uniform_int_distribution<int>(50, 1500)(rng));
        std::size_t by_socket = 0, by_engine = 0;
        bool failed = false;
        pairs.round(
            [&] {
                auto out = f.session.answer("memory.search", {{"agent_id", agent}, {"query", query}, {"limit", HIT_LIMIT}});
                failed = !out.value("ok", false);
                if (!failed) by_socket = out["payload"]["entries"].size();
            },
            [&] {
                auto found = engine->search(agent, query, HIT_LIMIT);
                failed = failed || !found;
                if (found) by_engine = found->size();
            });
        if (failed || by_socket != by_engine) {
            state.SkipWithError("the method and the engine found different memories");
            return;
        }
        in_process_us.push_back(bench_pair::micros([&] {
            (void)rt.block_on(vellomar::gateway::handlers::dispatch(f.gateway.state(), "memory.search",
                                                                    {{"agent_id", agent}, {"query", query}, {"limit", HIT_LIMIT}}, admin));
        }));
    }
    pairs.report(state, "memory_search_ws", "engine_search", 1.5);
    state.counters["method_in_process_us"] = bench_pair::median(in_process_us);
}
BENCHMARK(BM_MemorySearchBesideEngine)->Iterations(2000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
