// The memory engine at the sizes months of use bring: ranked search at 10,000, 100,000 and
// 1,000,000 memories over 20 agents (p50 and p99 per search, access counting included), key-fact
// search as the reply pipeline calls it at the same sizes, one decay pass over 1,000,000 memories
// (other writers wait for it under a 5-second busy timeout), and a 100,000-record JSON-lines
// import. Beside each search, the same query done the plain way in the same file: FTS5 over the
// whole words of every agent, the agent filtered afterwards, ranked by bm25().
//
// Fixtures are built once per run, each in one transaction with prepared statements, in a temp
// directory on disk (VELLOMAR_BENCH_DIR overrides its parent) that is removed at exit.
#include <benchmark/benchmark.h>

#include "core/log.hpp"
#include "core/sqlite.hpp"
#include "core/time.hpp"
#include "memory/decay.hpp"
#include "memory/fts_query.hpp"
#include "memory/import.hpp"
#include "memory/scoped_terms.hpp"
#include "memory/sqlite_memory_engine.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace vellomar;
using namespace vellomar::memory;

constexpr int AGENTS = 20;
constexpr std::size_t VOCABULARY = 20'000;
constexpr std::size_t SEARCH_LIMIT = 10;
constexpr std::size_t QUERIES = 2'000;

// A Zipf-distributed vocabulary of made-up words: a few very common, most rare, as in real text.
class Words {
public:
    Words() {
        static constexpr const char* SYL[] = {"ka", "lo", "mi", "ten", "ra", "su", "vo", "ne", "ti", "pa",
                                              "qu", "is", "do", "re", "an", "ul", "ber", "go", "fy", "ze"};
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> syl(0, 19), len(1, 4);
        while (words_.size() < VOCABULARY) {
            std::string w;
            for (int n = len(rng); n > 0; --n) w += SYL[syl(rng)];
            words_.push_back(w + std::to_string(words_.size() % 97));
        }
        double sum = 0;
        for (std::size_t i = 0; i < VOCABULARY; ++i) cdf_.push_back(sum += 1.0 / static_cast<double>(i + 1));
        for (auto& c : cdf_) c /= sum;
    }

    const std::string& zipf(std::mt19937& rng) const {
        const double u = std::uniform_real_distribution<double>(0, 1)(rng);
        const auto i = static_cast<std::size_t>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin());
        return words_[std::min(i, VOCABULARY - 1)];
    }
    // Ranks 100 to 5,000: words a person would search for, neither stop words nor one-offs.
    const std::string& topical(std::mt19937& rng) const {
        return words_[std::uniform_int_distribution<std::size_t>(100, 5'000)(rng)];
    }

    std::string sentence(std::mt19937& rng, int min_words, int max_words) const {
        std::string s;
        for (int n = std::uniform_int_distribution<int>(min_words, max_words)(rng); n > 0; --n) {
            if (!s.empty()) s += ' ';
            s += zipf(rng);
        }
        return s;
    }

private:
    std::vector<std::string> words_;
    std::vector<double> cdf_;
};

const Words& words() {
    static const Words w;
    return w;
}

std::string agent_name(int i) { return "agent-" + std::to_string(i); }

fs::path bench_dir() {
    // Never destroyed, so the exit handler that removes it can still read it.
    static const fs::path* dir = [] {
        const char* parent = std::getenv("VELLOMAR_BENCH_DIR");
        auto tmpl = (fs::path(parent ? parent : "/tmp") / "vellomar-memory-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        auto* p = new fs::path(tmpl);
        std::atexit([] { fs::remove_all(bench_dir()); });
        return p;
    }();
    return *dir;
}

// Memories as months of use leave them: a year of timestamps, mostly importance 4 to 7, some
// unimportant, a fifth semantic, a third found by a search before.
void build_memories(const fs::path& path, std::size_t count) {
    auto engine = SqliteMemoryEngine::open(path).value();
    engine->with_connection([&](core::Db& db) {
        std::mt19937 rng(static_cast<unsigned>(count));
        const auto now = core::now_utc();
        core::Db::Transaction tx(db);
        auto mem = db.prepare(
            "INSERT INTO memories (id, agent_id, content, timestamp, tags, layer, importance, access_count, "
            "last_accessed, source_event) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)")
                       .value();
        auto fts = db.prepare("INSERT INTO memories_fts (rowid, content, agent_id, memory_id, agent_key, terms) "
                              "VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
                       .value();
        auto terms = ScopedTerms::create(db).value();
        std::uniform_int_distribution<int> agent(0, AGENTS - 1), pct(0, 99);
        std::uniform_int_distribution<std::int64_t> age_s(0, 365LL * 86'400);
        for (std::size_t i = 0; i < count; ++i) {
            const auto id = "m-" + std::to_string(i);
            const auto agent_id = agent_name(agent(rng));
            const auto content = words().sentence(rng, 8, 30);
            const auto ts = core::to_rfc3339(now - std::chrono::seconds(age_s(rng)));
            const int p = pct(rng);
            const double importance = p < 8 ? 1 + p % 2 : 4 + p % 4;
            const bool accessed = pct(rng) < 33;
            mem.bind_all(id, agent_id, content, ts, std::string("[\"bench\"]"), pct(rng) < 20 ? "semantic" : "episodic",
                         importance, std::int64_t{accessed ? 1 : 0},
                         accessed ? std::optional<std::string>(ts) : std::nullopt, std::string("bench"));
            (void)mem.run();
            fts.bind_all(db.last_insert_rowid(), content, agent_id, id, agent_key(agent_id),
                         terms.document(agent_id, content));
            (void)fts.run();
        }
        (void)tx.commit();
        // The plain index of the same memories, for the side-by-side figure.
        (void)db.exec("CREATE VIRTUAL TABLE raw_fts USING fts5(content, agent_id UNINDEXED, memory_id UNINDEXED, "
                      "tokenize='unicode61'); INSERT INTO raw_fts (rowid, content, agent_id, memory_id) "
                      "SELECT rowid, content, agent_id, id FROM memories;");
        // The FTS indexes as daily use leaves them: merged, not one fresh segment per flush.
        (void)db.exec("INSERT INTO memories_fts(memories_fts) VALUES ('optimize')");
        (void)db.exec("INSERT INTO raw_fts(raw_fts) VALUES ('optimize')");
    });
}

const fs::path& memory_fixture(std::size_t count) {
    static std::map<std::size_t, fs::path> built;
    auto [it, fresh] = built.try_emplace(count, bench_dir() / ("memories-" + std::to_string(count) + ".db"));
    if (fresh) {
        const auto start = std::chrono::steady_clock::now();
        build_memories(it->second, count);
        std::fprintf(stderr, "built %zu memories in %.1f s\n", count,
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return it->second;
}

void report_percentiles(benchmark::State& state, std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * static_cast<double>(us.size())))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = us.back();
}

enum QueryKind { TopicalWord, TwoWordPhrase, ThreeWordPhrase };
constexpr const char* QUERY_NAMES[] = {"topical_word", "phrase_2", "phrase_3"};

// Queries as the memory tool sends them: a topical word, or a few consecutive words of
// something the agent remembers.
std::vector<std::string> make_queries(QueryKind kind, std::size_t n) {
    std::mt19937 rng(11 + static_cast<unsigned>(kind));
    std::vector<std::string> out;
    while (out.size() < n) {
        if (kind == TopicalWord) {
            out.push_back(words().topical(rng));
            continue;
        }
        const auto sentence = words().sentence(rng, 8, 30);
        std::vector<std::string> w;
        for (std::size_t pos = 0, next; pos < sentence.size(); pos = next + 1) {
            next = sentence.find(' ', pos);
            if (next == std::string::npos) next = sentence.size();
            w.push_back(sentence.substr(pos, next - pos));
        }
        const std::size_t len = kind == TwoWordPhrase ? 2 : 3;
        const auto start = std::uniform_int_distribution<std::size_t>(0, w.size() - len)(rng);
        std::string q;
        for (std::size_t i = start; i < start + len; ++i) q += (q.empty() ? "" : " ") + w[i];
        out.push_back(q);
    }
    return out;
}

// Times one search per iteration over the kind's queries, agents in turn; `search(query, agent)`
// returns how many rows it found.
template <class Search>
void time_searches(benchmark::State& state, Search&& search) {
    const auto kind = static_cast<QueryKind>(state.range(1));
    const auto queries = make_queries(kind, QUERIES);
    std::vector<double> us;
    std::size_t i = 0, hits = 0;
    for (auto _ : state) {
        const auto& q = queries[i++ % queries.size()];
        const auto agent = agent_name(static_cast<int>(i % AGENTS));
        const auto t0 = std::chrono::steady_clock::now();
        hits += search(q, agent);
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    state.SetLabel(QUERY_NAMES[kind]);
    state.counters["results"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
    report_percentiles(state, us);
}

// The query done the plain way: the phrase over every agent's words, the agent filtered after,
// bm25() ranking, as many candidates as the engine asks for.
void BM_RawFtsSearch(benchmark::State& state) {
    auto db = core::Db::open(memory_fixture(static_cast<std::size_t>(state.range(0)))).value();
    auto st = db.prepare(fmt::format("SELECT {} FROM raw_fts AS f JOIN memories AS m ON m.id = f.memory_id "
                                     "WHERE raw_fts MATCH ?1 AND f.agent_id = ?2 ORDER BY bm25(raw_fts) LIMIT ?3",
                                     MEMORY_COLUMNS))
                  .value();
    time_searches(state, [&](const std::string& q, const std::string& agent) {
        std::size_t rows = 0;
        st.bind_all(*phrase_query(q), agent, static_cast<std::int64_t>(SEARCH_LIMIT * 4));
        while (st.step().value_or(false)) ++rows;
        st.reset();
        return rows;
    });
}

void BM_Search(benchmark::State& state) {
    auto engine = SqliteMemoryEngine::open(memory_fixture(static_cast<std::size_t>(state.range(0)))).value();
    time_searches(state, [&](const std::string& q, const std::string& agent) -> std::size_t {
        auto r = engine->search(agent, q, SEARCH_LIMIT);
        if (!r) state.SkipWithError(r.error().to_string().c_str());
        return r ? r->size() : 0;
    });
}

// Facts as a year of conversations leaves them, with a plain index of the same facts beside.
const fs::path& facts_fixture(std::size_t count) {
    static std::map<std::size_t, fs::path> built;
    auto [it, fresh] = built.try_emplace(count, bench_dir() / ("facts-" + std::to_string(count) + ".db"));
    if (!fresh) return it->second;
    auto engine = SqliteMemoryEngine::open(it->second).value();
    engine->with_connection([&](core::Db& db) {
        std::mt19937 rng(3);
        core::Db::Transaction tx(db);
        auto ins = db.prepare("INSERT INTO key_facts (id, agent_id, fact, channel, chat_id, source_session, "
                              "timestamp) VALUES (?1, ?2, ?3, 'telegram', 'telegram:1', 's', ?4)")
                       .value();
        auto fts = db.prepare("INSERT INTO key_facts_fts (rowid, fact, terms) VALUES (?1, ?2, ?3)").value();
        auto terms = ScopedTerms::create(db).value();
        const auto now = core::now_utc();
        for (std::size_t i = 0; i < count; ++i) {
            const auto fact = words().sentence(rng, 5, 12) + ".";
            const auto agent = agent_name(static_cast<int>(i % AGENTS));
            ins.bind_all("f-" + std::to_string(i), agent, fact,
                         core::to_rfc3339(now - std::chrono::seconds(static_cast<std::int64_t>(i))));
            (void)ins.run();
            fts.bind_all(db.last_insert_rowid(), fact, terms.document(agent, fact));
            (void)fts.run();
        }
        (void)tx.commit();
        (void)db.exec("CREATE VIRTUAL TABLE raw_facts_fts USING fts5(fact, tokenize='unicode61'); "
                      "INSERT INTO raw_facts_fts (rowid, fact) SELECT rowid, fact FROM key_facts;");
        (void)db.exec("INSERT INTO key_facts_fts(key_facts_fts) VALUES ('optimize')");
        (void)db.exec("INSERT INTO raw_facts_fts(raw_facts_fts) VALUES ('optimize')");
    });
    return it->second;
}

// Queries are whole incoming messages (the prompt builder) and extracted lines already on file
// (the de-duplication check).
std::vector<std::string> fact_queries(SqliteMemoryEngine& engine, bool known_line) {
    std::vector<std::string> queries;
    std::mt19937 rng(5);
    for (std::size_t i = 0; i < QUERIES; ++i) {
        if (known_line) {
            auto facts = engine.get_recent_facts(agent_name(static_cast<int>(i % AGENTS)), 200).value();
            queries.push_back(facts[i % facts.size()].fact);
        } else {
            queries.push_back(words().sentence(rng, 6, 25) + "?");
        }
    }
    return queries;
}

// Every word of the query as its own quoted term, as a plain query would send it.
std::string raw_all_words(std::string_view text) {
    std::string out;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto end = std::min(text.find(' ', pos), text.size());
        if (end > pos) {
            if (!out.empty()) out += ' ';
            out += '"';
            out += text.substr(pos, end - pos);
            out += '"';
        }
        pos = end + 1;
    }
    return out;
}

void BM_SearchFacts(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const bool known_line = state.range(1) == 1;
    const bool raw = state.range(2) == 1;
    auto engine = SqliteMemoryEngine::open(facts_fixture(count)).value();
    const auto queries = fact_queries(*engine, known_line);
    std::optional<core::Statement> plain;
    if (raw) {
        plain = engine->with_connection([](core::Db& db) {
            return db
                .prepare("SELECT k.id, k.fact FROM key_facts k JOIN raw_facts_fts f ON f.rowid = k.rowid "
                         "WHERE k.agent_id = ?1 AND raw_facts_fts MATCH ?2 ORDER BY rank LIMIT ?3")
                .value();
        });
    }
    std::vector<double> us;
    std::size_t i = 0;
    for (auto _ : state) {
        const auto agent = agent_name(static_cast<int>(i % AGENTS));
        const auto& q = queries[i % queries.size()];
        const auto t0 = std::chrono::steady_clock::now();
        if (raw) {
            engine->with_connection([&](core::Db&) {
                plain->bind_all(agent, raw_all_words(q), std::int64_t{3});
                while (plain->step().value_or(false)) {
                }
                plain->reset();
            });
        } else if (auto r = engine->search_facts(agent, q, 3); !r) {
            state.SkipWithError(r.error().to_string().c_str());
        }
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        ++i;
    }
    state.SetLabel(std::string(known_line ? "known_fact_line" : "incoming_message") + (raw ? " raw_fts5" : ""));
    report_percentiles(state, us);
}

// One pass on a fresh copy of the 1,000,000-memory file whose year of memories has never been
// decayed (the worst case: about 40,000 to archive), then the pass of the next day, which finds
// nothing new. Meanwhile another engine on the file stores a memory every 20 ms, as the reply
// pipeline does; its slowest store is how long the pass kept a writer waiting.
void BM_DecayPass(benchmark::State& state) {
    const auto& source = memory_fixture(1'000'000);
    for (auto _ : state) {
        state.PauseTiming();
        const auto copy = bench_dir() / "decay.db";
        fs::remove(copy);
        fs::copy_file(source, copy);
        auto engine = SqliteMemoryEngine::open(copy).value();
        auto writer = SqliteMemoryEngine::open(copy).value();
        std::atomic<bool> done{false};
        double slowest_store_ms = 0;
        int failed_stores = 0;
        std::thread other([&] {
            for (int i = 0; !done; ++i) {
                core::MemoryEntry e;
                e.id = "writer-" + std::to_string(i);
                e.content = "stored while the decay pass runs";
                e.timestamp = core::now_utc();
                const auto t0 = std::chrono::steady_clock::now();
                if (!writer->store("agent-0", e)) ++failed_stores;
                slowest_store_ms = std::max(
                    slowest_store_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        auto first = run_decay(*engine, DecayConfig{});
        const auto t1 = std::chrono::steady_clock::now();
        auto second = run_decay(*engine, DecayConfig{});
        const auto t2 = std::chrono::steady_clock::now();
        state.PauseTiming();
        done = true;
        other.join();
        state.counters["archived"] = static_cast<double>(first.archived);
        state.counters["first_pass_s"] = std::chrono::duration<double>(t1 - t0).count();
        state.counters["next_day_pass_s"] = std::chrono::duration<double>(t2 - t1).count();
        state.counters["next_day_archived"] = static_cast<double>(second.archived);
        state.counters["writer_max_wait_ms"] = slowest_store_ms;
        state.counters["writer_failures"] = failed_stores;
        engine.reset();
        writer.reset();
        fs::remove(copy);
        state.ResumeTiming();
    }
}

void BM_ImportJsonl(benchmark::State& state) {
    const auto records = static_cast<std::size_t>(state.range(0));
    const auto file = bench_dir() / "import.jsonl";
    {
        std::mt19937 rng(9);
        std::ofstream out(file);
        for (std::size_t i = 0; i < records; ++i) {
            out << "{\"content\": \"" << words().sentence(rng, 8, 30) << "\", \"tags\": [\"faq\", \"t"
                << i % 50 << "\"], \"importance\": " << (i % 11) << "}\n";
        }
    }
    for (auto _ : state) {
        state.PauseTiming();
        const auto db = bench_dir() / "import.db";
        fs::remove(db);
        auto engine = SqliteMemoryEngine::open(db).value();
        state.ResumeTiming();
        auto n = import_jsonl(*engine, file, "agent-0");
        if (!n || *n != records) state.SkipWithError("import failed");
        state.PauseTiming();
        engine.reset();
        fs::remove(db);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * records));
}

}  // namespace

BENCHMARK(BM_Search)
    ->ArgsProduct({{10'000, 100'000, 1'000'000}, {TopicalWord, TwoWordPhrase, ThreeWordPhrase}})
    ->Iterations(QUERIES)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawFtsSearch)
    ->ArgsProduct({{10'000, 100'000, 1'000'000}, {TopicalWord, TwoWordPhrase, ThreeWordPhrase}})
    ->Iterations(QUERIES)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchFacts)
    ->ArgsProduct({{10'000, 100'000, 1'000'000}, {0, 1}, {0, 1}})
    ->Iterations(QUERIES)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecayPass)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportJsonl)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
