// The learning side of every reply beside its floors, in the same program:
// - appends per second to feedback.jsonl from 4 processes while another process replaces the file
//   under its lock every 50 ms (the cap's temp-file-and-rename, here keeping every line so that
//   every record can be counted), beside the same appends with nothing replacing it; every record
//   must be there exactly once;
// - one learning pass over 10,000 (user, agent) pairs (predict, calculate_error with its
//   prediction_log row, model update, the save every fifth update, all writes waited for) beside
//   a bare prepared insert of the same prediction_log row per pair, per pair; and the resident
//   memory the engine adds at 10,000 and 100,000 pairs;
// - the heap (in use, by mallinfo2) each cached model keeps after its first turn and each turn
//   after that, over 2,000 users of 5 turns and 500 users of 40.
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/sqlite_store.hpp"
#include "core/time.hpp"
#include "gateway/chat/session.hpp"
#include "gateway/prediction/engine.hpp"
#include "memory/wiki/feedback_file.hpp"
#include "side_by_side.hpp"
#include "stores/feedback_log.hpp"
#include "temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace fl = vellomar::stores::feedback_log;
namespace learning = vellomar::gateway::learning;
using Clock = std::chrono::steady_clock;
namespace chat = vellomar::gateway::chat;
using namespace vellomar;

struct Home {
    bench_tmp::Dir tmp{"vellomar-prediction-bench"};
    const fs::path& dir = tmp.path;
};

// ---- feedback.jsonl under contention ----

constexpr int WRITERS = 4;
constexpr int RECORDS_PER_WRITER = 5000;
constexpr auto REPLACE_EVERY = std::chrono::milliseconds(50);

// Appends per second from WRITERS forked processes; with `replace`, this process rewrites the
// file every 50 ms meanwhile. Gives the rate and whether every record is there exactly once.
std::pair<double, bool> feedback_run(const fs::path& home, bool replace) {
    std::error_code ec;
    fs::remove(fl::path_in(home), ec);
    const auto t0 = core::now_utc();
    const auto start = Clock::now();
    std::vector<pid_t> children;
    for (int w = 0; w < WRITERS; ++w) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            for (int i = 0; i < RECORDS_PER_WRITER; ++i)
                if (!fl::append(home, fl::skill_gap(fmt::format("agent{}", w), fmt::format("skill-{}", i),
                                                    "answers about invoices went wrong", {"turn one", "turn two"}, t0)))
                    ::_exit(1);
            ::_exit(0);
        }
        children.push_back(pid);
    }
    bool all_exited_clean = true;
    std::size_t running = children.size();
    auto next_replace = Clock::now() + REPLACE_EVERY;
    while (running > 0) {
        if (replace) {
            std::this_thread::sleep_until(next_replace);
            next_replace += REPLACE_EVERY;
            if (!memory::wiki::trim_feedback(fl::path_in(home), 0, std::numeric_limits<std::size_t>::max())) all_exited_clean = false;
        }
        for (auto& pid : children) {
            int status = 0;
            if (pid > 0 && ::waitpid(pid, &status, replace ? WNOHANG : 0) == pid) {
                all_exited_clean = all_exited_clean && WIFEXITED(status) && WEXITSTATUS(status) == 0;
                pid = -1;
                --running;
            }
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<std::string> seen;
    for (const auto& r : fl::read_all(home)) seen.push_back(r.value("agent_id", "") + '/' + r.value("detail", ""));
    std::sort(seen.begin(), seen.end());
    const bool whole = all_exited_clean && seen.size() == static_cast<std::size_t>(WRITERS * RECORDS_PER_WRITER) &&
                       std::adjacent_find(seen.begin(), seen.end()) == seen.end();
    return {WRITERS * RECORDS_PER_WRITER / seconds, whole};
}

// Forks: registered first, so it runs before any benchmark has started a thread pool.
void BM_FeedbackAppendsWhileReplaced(benchmark::State& state) {
    log::set_filter(log::Filter{.default_level = log::Level::Error});
    Home home;
    std::vector<double> with, without, ratio;
    bool all_whole = true;
    for (auto _ : state) {
        const bool replaced_first = with.size() % 2 == 0;
        auto [a_rate, a_whole] = feedback_run(home.dir, replaced_first);
        auto [b_rate, b_whole] = feedback_run(home.dir, !replaced_first);
        all_whole = all_whole && a_whole && b_whole;
        with.push_back(replaced_first ? a_rate : b_rate);
        without.push_back(replaced_first ? b_rate : a_rate);
        ratio.push_back(with.back() / without.back());
    }
    if (!all_whole) state.SkipWithError("a record was lost, split or written twice");
    state.counters["appends_per_s_replaced"] = bench_pair::median(with);
    state.counters["appends_per_s_alone"] = bench_pair::median(without);
    state.counters["ratio"] = bench_pair::median(ratio);
    state.counters["aim_at_least"] = 0.5;
}
BENCHMARK(BM_FeedbackAppendsWhileReplaced)->Iterations(8)->Unit(benchmark::kMillisecond);

// ---- the learning pass ----

constexpr int AGENTS = 10;

std::string user_of(int pair) { return fmt::format("user{}", pair / AGENTS); }
std::string agent_of(int pair) { return fmt::format("agent{}", pair % AGENTS); }

std::vector<learning::ConversationMessage> exchange(int pair) {
    return {{"user", fmt::format("Can you check invoice {} against the March delivery, please?", pair), 20, "2026-03-01T10:00:00+00:00"},
            {"assistant", "The invoice matches the delivery note except for two cartons, which arrive next week.", 30,
             "2026-03-01T10:00:05+00:00"},
            {"user", "Thanks, that helps.", 5, "2026-03-01T10:01:00+00:00"}};
}

// Each pair takes one turn, as the reply task's learning step runs it, then every write it
// scheduled is waited for.
boost::asio::awaitable<void> learning_pass(gateway::prediction::Engine& engine, int pairs,
                                           const std::vector<std::vector<learning::ConversationMessage>>& talks) {
    for (int p = 0; p < pairs; ++p) {
        const auto user = user_of(p);
        const auto agent = agent_of(p);
        auto prediction = learning::predict_from(engine.user_model(user, agent));
        const auto& messages = talks[static_cast<std::size_t>(p) % talks.size()];
        auto metrics = engine.extract_metrics("session", agent, user, messages);
        auto error = co_await engine.calculate_error(prediction, metrics, messages.front().content);
        engine.update_user_model(user, agent, metrics, error.embedding);
        if (engine.count_update(user, agent) >= learning::USER_MODEL_SAVE_EVERY) {
            engine.reset_update_count(user, agent);
            co_await engine.save_model(user, agent);
        }
    }
    engine.wait_for_writes();
}

std::shared_ptr<gateway::prediction::Engine> open_engine(const fs::path& home) {
    gateway::prediction::EngineOptions options;
    options.db_path = home / "prediction.db";
    options.metacognition_path = home / "metacognition.json";
    return gateway::prediction::Engine::open(std::move(options));
}

std::vector<std::vector<learning::ConversationMessage>> talks() {
    std::vector<std::vector<learning::ConversationMessage>> out;
    for (int i = 0; i < 64; ++i) out.push_back(exchange(i));
    return out;
}

constexpr int LEARNING_PAIRS = 10'000;

void BM_LearningPassBesideInsert(benchmark::State& state) {
    log::set_filter(log::Filter{.default_level = log::Level::Error});
    Home home;
    core::Runtime rt{2};
    auto engine = open_engine(home.dir);
    const auto conversations = talks();
    // The floor: the same row, prepared once, into its own file of the same schema and settings.
    auto db = core::SqliteStore::open_db(home.dir / "floor.db", core::Schema{gateway::prediction::PREDICTION_SCHEMA}).value();
    auto insert = db.prepare("INSERT INTO prediction_log (agent_id, user_id, composite_error, category, timestamp) "
                             "VALUES (?1, ?2, ?3, ?4, ?5)")
                      .value();
    auto floor = [&] {
        const auto when = core::to_rfc3339(core::now_utc());
        for (int p = 0; p < LEARNING_PAIRS; ++p) {
            insert.bind_all(agent_of(p), user_of(p), 0.12, std::string("Negligible"), when);
            if (!insert.run()) std::abort();
        }
    };
    bench_pair::Pairs pairs;
    for (auto _ : state) pairs.round([&] { rt.block_on(learning_pass(*engine, LEARNING_PAIRS, conversations)); }, floor);
    // Every fifth pass also saves every model; the whole cycle shows what that costs on average.
    double all_measured = 0, all_floor = 0;
    for (std::size_t i = 0; i < pairs.measured.size() / 5 * 5; ++i) {
        all_measured += pairs.measured[i];
        all_floor += pairs.floor[i];
    }
    pairs.report(state, "pass_10k_pairs", "inserts_10k", 3.0);
    state.counters["per_pair_us"] = bench_pair::median(pairs.measured) / LEARNING_PAIRS;
    state.counters["ratio_with_saves"] = all_floor > 0 ? all_measured / all_floor : 0;
    state.counters["predictions"] = static_cast<double>(engine->total_predictions());
}
BENCHMARK(BM_LearningPassBesideInsert)->Iterations(10)->Unit(benchmark::kMillisecond);

double resident_mib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// What the engine holds after one turn of every pair: the cached models (at most the cap of
// 10,000; beyond it the least recent are saved and dropped).
void BM_ResidentMemory(benchmark::State& state) {
    log::set_filter(log::Filter{.default_level = log::Level::Error});
    const int pair_count = static_cast<int>(state.range(0));
    const auto conversations = talks();
    for (auto _ : state) {
        Home home;
        core::Runtime rt{2};
        ::malloc_trim(0);
        const double before = resident_mib();
        auto engine = open_engine(home.dir);
        rt.block_on(learning_pass(*engine, pair_count, conversations));
        state.counters["engine_rss_mib"] = resident_mib() - before;
        state.counters["cached_models"] = static_cast<double>(engine->cached_models());
        state.counters["process_rss_mib"] = resident_mib();
        engine.reset();
        ::malloc_trim(0);
    }
}
BENCHMARK(BM_ResidentMemory)->Arg(10'000)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- what each model and each turn keeps ----

constexpr std::array<std::string_view, 8> USER_LINES = {
    "Can you check invoice {} against the March delivery, please?",
    "The shipment {} arrived with two cartons missing, what should I tell the warehouse?",
    "請幫我查一下訂單 {} 的付款狀態，客戶說已經轉帳了。",
    "Thanks! And could you draft a short reply to supplier {} about the late pallets?",
    "我想要把會議改到星期四下午，編號 {} 的那一場。",
    "Why did the report for week {} show a lower margin than last month?",
    "Please remind me tomorrow morning to call the bank about account {}.",
    "這個報價 {} 是含稅還是未稅？我需要跟老闆確認。",
};
constexpr std::string_view ASSISTANT_LINE =
    "I looked at it: the figures match except for two lines, which I have marked for you to confirm.";

// Each user's whole talk, two messages a turn, made before anything is measured.
std::vector<std::vector<learning::ConversationMessage>> talks_of(int users, int turns) {
    std::vector<std::vector<learning::ConversationMessage>> out(static_cast<std::size_t>(users));
    for (int u = 0; u < users; ++u) {
        auto& talk = out[static_cast<std::size_t>(u)];
        for (int t = 0; t < turns; ++t) {
            const auto line = USER_LINES[static_cast<std::size_t>(u * 7 + t * 3) % USER_LINES.size()];
            talk.push_back({"user", fmt::format(fmt::runtime(line), 4000 + u * 37 + t * 11), 20, "2026-03-01T10:00:00+00:00"});
            talk.push_back({"assistant", std::string(ASSISTANT_LINE), 30, "2026-03-01T10:00:05+00:00"});
        }
    }
    return out;
}

// One turn of every user, each scored over its whole session so far, as the reply task reads it.
boost::asio::awaitable<void> round_of_turns(gateway::prediction::Engine& engine, int turn,
                                            const std::vector<std::vector<learning::ConversationMessage>>& talks) {
    for (std::size_t u = 0; u < talks.size(); ++u) {
        const auto user = fmt::format("telegram:{}", 10'000 + u);
        const std::string agent = "main";
        const std::vector<learning::ConversationMessage> session(talks[u].begin(), talks[u].begin() + 2 * (turn + 1));
        auto prediction = learning::predict_from(engine.user_model(user, agent));
        auto metrics = engine.extract_metrics(fmt::format("telegram-{}", u), agent, user, session);
        auto error = co_await engine.calculate_error(prediction, metrics, metrics.user_text);
        engine.update_user_model(user, agent, metrics, error.embedding);
        if (engine.count_update(user, agent) >= learning::USER_MODEL_SAVE_EVERY) {
            engine.reset_update_count(user, agent);
            co_await engine.save_model(user, agent);
        }
    }
    engine.wait_for_writes();
}

double heap_in_use() {
    ::malloc_trim(0);
    return static_cast<double>(::mallinfo2().uordblks);
}

// The heap the engine holds per cached model after each user's first turn, and per turn after
// that, over users of a realistic mix of English and Chinese messages; then after a flush.
void BM_ModelBytes(benchmark::State& state) {
    log::set_filter(log::Filter{.default_level = log::Level::Error});
    const int users = static_cast<int>(state.range(0));
    const int turns = static_cast<int>(state.range(1));
    const auto talks = talks_of(users, turns);
    for (auto _ : state) {
        Home home;
        core::Runtime rt{2};
        auto engine = open_engine(home.dir);
        const double opened = heap_in_use();
        rt.block_on(round_of_turns(*engine, 0, talks));
        const double after_first = heap_in_use();
        for (int t = 1; t < turns; ++t) rt.block_on(round_of_turns(*engine, t, talks));
        const double after_all = heap_in_use();
        rt.block_on(engine->flush_all());
        const double flushed = heap_in_use();
        state.counters["bytes_per_model"] = (after_first - opened) / users;
        state.counters["bytes_per_turn"] = turns > 1 ? (after_all - after_first) / (users * (turns - 1.0)) : 0;
        state.counters["bytes_per_model_at_end"] = (after_all - opened) / users;
        state.counters["flush_kept_bytes_per_model"] = (flushed - after_all) / users;
        engine.reset();
    }
}
BENCHMARK(BM_ModelBytes)->Args({2'000, 5})->Args({500, 40})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
