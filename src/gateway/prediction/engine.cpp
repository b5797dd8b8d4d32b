/*
 * Scores each turn against its prediction, holds the learned model of each (user, agent) pair, and
 * records the results in SQLite. `calculate_error` reads the pair's model and the thresholds, and
 * `update_user_model` then changes the cached model, which reaches the disk through `save_model`,
 * `flush_all` or an eviction. All shared data sits in `State`, with separate mutexes for models,
 * categories, metacognition, exploration and the write queue. Writes are queued and run in order
 * by one pool job, while a model missing from the cache is read on the caller's thread. Without a
 * database the engine goes on in memory alone.
 */
#include "gateway/prediction/engine.hpp"

#include "core/async.hpp"
#include "core/blocking_pool.hpp"
#include "core/log.hpp"
#include "core/sqlite_store.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "gateway/prediction/outcome.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <unordered_set>

namespace vellomar::gateway::prediction {


// Run on every open, so each statement tolerates what is already there. The primary key of
// `user_models` is what the upsert in SAVE_MODEL_SQL conflicts on.
const std::string_view PREDICTION_SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS user_models (
    user_id TEXT NOT NULL,
    agent_id TEXT NOT NULL,
    model_json TEXT NOT NULL,
    total_conversations INTEGER DEFAULT 0,
    last_updated TEXT NOT NULL,
    PRIMARY KEY (user_id, agent_id)
);
CREATE INDEX IF NOT EXISTS idx_user_models_agent ON user_models(agent_id);
CREATE TABLE IF NOT EXISTS prediction_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    agent_id TEXT NOT NULL,
    user_id TEXT NOT NULL,
    composite_error REAL NOT NULL,
    category TEXT NOT NULL,
    timestamp TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_prediction_log_agent ON prediction_log(agent_id);
CREATE TABLE IF NOT EXISTS evolution_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    event_id TEXT NOT NULL,
    agent_id TEXT NOT NULL,
    event_type TEXT NOT NULL,
    composite_error REAL,
    error_category TEXT,
    trigger_context TEXT,
    soul_diff TEXT,
    version_id TEXT,
    rollback_reason TEXT,
    ext_validation_type TEXT,
    ext_validation_value REAL,
    ext_validation_timestamp TEXT,
    timestamp TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_evolution_agent_ts ON evolution_events(agent_id, timestamp);
CREATE INDEX IF NOT EXISTS idx_evolution_type ON evolution_events(event_type);
)sql";

namespace {

constexpr std::string_view ENGINE_TARGET = "vellomar_gateway::prediction";
constexpr std::size_t RECENT_CATEGORIES = 10;

// An older snapshot of a pair never replaces a newer one: the model's update count only grows.
constexpr std::string_view SAVE_MODEL_SQL =
    "INSERT INTO user_models (user_id, agent_id, model_json, total_conversations, last_updated) "
    "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(user_id, agent_id) DO UPDATE SET model_json = excluded.model_json, "
    "total_conversations = excluded.total_conversations, last_updated = excluded.last_updated "
    "WHERE excluded.total_conversations >= user_models.total_conversations";
constexpr std::string_view LOG_SQL =
    "INSERT INTO prediction_log (agent_id, user_id, composite_error, category, timestamp) VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view EVENT_SQL =
    "INSERT INTO evolution_events (event_id, agent_id, event_type, composite_error, error_category, trigger_context, "
    "version_id, rollback_reason, timestamp) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
constexpr std::string_view LOAD_ONE_SQL = "SELECT model_json FROM user_models WHERE user_id = ?1 AND agent_id = ?2";

using Key = std::pair<std::string, std::string>;  // (user id, agent id)

Key key_of(std::string_view user, std::string_view agent) { return {std::string(user), std::string(agent)}; }

// Vectors of different lengths, empty ones and all-zero ones count as unrelated (0) instead of
// dividing by zero. The sums run in double to limit rounding over long float vectors.
double cosine(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size() || a.empty()) return 0.0;
    double dot = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += double(a[i]) * b[i];
        na += double(a[i]) * a[i];
        nb += double(b[i]) * b[i];
    }
    if (na == 0 || nb == 0) return 0.0;
    return dot / (std::sqrt(na) * std::sqrt(nb));
}

}  // namespace

// Ranges from 0 to 0.7. Without an exact keyword match, the closest keyword is the one sharing the
// largest part of its distinct characters with the topic: "abc" against "abd" shares 2 of 4, so
// the result is (1 - 0.5) * 0.7 = 0.35. Order and repeats of characters do not count.
double keyword_topic_surprise(const std::optional<std::string>& expected, const std::vector<std::string>& keywords) {
    if (!expected) return 0.0;
    if (keywords.empty()) return 0.7;
    if (std::ranges::find(keywords, *expected) != keywords.end()) return 0.0;
    const auto topic_chars = core::utf8::code_points(*expected);
    const std::unordered_set<char32_t> topic(topic_chars.begin(), topic_chars.end());
    double best = 0.0;
    for (const auto& k : keywords) {
        const auto kc = core::utf8::code_points(k);
        const std::unordered_set<char32_t> word(kc.begin(), kc.end());
        std::size_t common = 0;
        for (char32_t c : word) common += topic.contains(c) ? 1 : 0;
        const std::size_t joined = topic.size() + word.size() - common;
        if (joined > 0) best = std::max(best, static_cast<double>(common) / static_cast<double>(joined));
    }
    return (1.0 - best) * 0.7;
}

double compute_embedding_surprise(const std::vector<float>& embedding, const EmbeddingHistory& history,
                                  core::Timestamp now) {
    // Nothing to compare with is neither familiar nor surprising.
    if (history.empty()) return 0.5;
    const double now_s =
        static_cast<double>(std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count());
    double s = 0, w = 0;
    for (const auto& [vec, at] : history) {
        // `at` is in seconds since the epoch; a time later than now counts as age 0, so no weight
        // exceeds 1.
        const double age = std::max(now_s - at, 0.0);
        // A vector 604800 seconds (a week) old weighs about half as much as a new one, and one of
        // two weeks about a quarter.
        const double weight = std::exp(-0.693 * age / 604800.0);
        s += weight * cosine(embedding, vec);
        w += weight;
    }
    // When all the vectors are so old that their weights nearly vanish, the mean would rest on a
    // division by almost nothing.
    if (w < 1e-10) return 0.0;
    // An average similarity below 0 would otherwise give a surprise above 1.
    return std::clamp(1.0 - s / w, 0.0, 1.0);
}

// The share of the text's distinct pairs that the vocabulary lacks. "abab" has the pairs ab, ba
// and ab, so two distinct ones; with only ab known the result is 0.5. A text of fewer than two
// characters scores 0.
double compute_vocabulary_novelty(std::string_view text, const BigramVocabulary& vocabulary) {
    auto codes = BigramVocabulary::codes_of(text);
    if (codes.empty()) return 0.0;
    // `unique` drops only neighbouring duplicates, so the sort must come first. The distinct codes
    // then fill the front of the vector, and what lies behind them is not read.
    std::ranges::sort(codes);
    const auto distinct = static_cast<std::size_t>(std::ranges::unique(codes).begin() - codes.begin());
    std::size_t unseen = 0;
    for (std::size_t i = 0; i < distinct; ++i) unseen += vocabulary.contains(codes[i]) ? 0 : 1;
    return static_cast<double>(unseen) / static_cast<double>(distinct);
}

// Held by shared pointer so that a pool job or a suspended coroutine can outlive the Engine. Lock
// order: `models_mu` may be held while taking the store's lock (a reload) or `pending_mu` (an
// eviction scheduling its save), so neither of those may be held while taking `models_mu`.
struct Engine::State : std::enable_shared_from_this<Engine::State> {
    EngineOptions options;
    std::unique_ptr<core::SqliteStore> store;

    struct Cached {
        UserModel model;
        // This pair's node in `lru`. The list points at the map's own keys, which stay put while
        // other entries come and go.
        std::list<const Key*>::iterator lru;
        bool dirty = false;  // changed since its last save was scheduled
        // Updates since the last save of the batched saves; an eviction is a save, so an evicted
        // pair keeps no count.
        std::uint32_t updates_since_save = 0;
    };
    std::mutex models_mu;
    std::map<Key, Cached> models;
    std::list<const Key*> lru;  // the keys of `models`, most recently used first
    // A look-up takes a model back from here, because the row on disk is still older than it.
    std::map<Key, UserModel> evicting;  // saved but not yet written

    std::mutex categories_mu;
    // Keyed by agent, so the turns of all its users share one window. The transparent comparison
    // allows a look-up by string_view.
    std::map<std::string, std::deque<ErrorCategory>, std::less<>> recent_categories;

    std::mutex meta_mu;
    MetaCognition meta;

    std::mutex exploration_mu;
    ExplorationState exploration;
    std::deque<bool> capitulation_window;  // nothing records marks yet

    std::mutex pending_mu;
    std::condition_variable pending_cv;
    // Counts the queued writes and the running one, so 0 means finished and not just an empty
    // queue.
    std::size_t pending = 0;

    core::Timestamp now() const { return options.clock ? options.clock() : core::now_utc(); }

    // Writes waiting for the store, run one after another by one pool job at a time: the store
    // takes one writer at once anyway, and a job per write would hold a pool thread per waiting
    // write (a burst of saves then grows the pool to its bound).
    std::deque<core::BlockingJob> writes;
    // Guarded by `pending_mu`; true while a pool job is responsible for the queue.
    bool draining = false;

    // Runs `write(conn)` on the blocking pool, counted until it finished.
    template <class F>
    void schedule(F write, std::function<void()> after = {}) {
        // Without a store both the write and `after` are dropped.
        if (!store) return;
        // The plain pointer suffices because the draining job holds a shared one; a shared pointer
        // here would make the state own itself through its queue.
        auto job = [self = this, write = std::move(write), after = std::move(after)]() mutable {
            self->store->with([&](core::SqliteStore::Conn& conn) { write(conn); });
            // Outside the store's lock: `after` may take the models lock, which a reload holds
            // while it reads the store.
            if (after) after();
        };
        {
            std::lock_guard lock(pending_mu);
            ++pending;
            writes.push_back(std::move(job));
            // The drainer tests for an empty queue and clears the flag under this same lock, so a
            // write added now is either seen by it or starts a new job.
            if (draining) return;
            draining = true;
        }
        core::post_blocking([self = shared_from_this()] { self->drain_writes(); });
    }

    void drain_writes() {
        core::detail::blocking_started();
        std::unique_lock lock(pending_mu);
        while (!writes.empty()) {
            auto job = std::move(writes.front());
            writes.pop_front();
            lock.unlock();
            try {
                job();
            } catch (const std::exception& e) {
                log::warn(ENGINE_TARGET, "A user model write failed: {}", e.what());
            }
            // Frees the captured snapshot before the lock is taken again and before the write
            // counts as finished.
            job = nullptr;
            lock.lock();
            // A failed write is counted down too, so a waiter cannot hang on it.
            if (--pending == 0) pending_cv.notify_all();
        }
        draining = false;
        lock.unlock();
        core::detail::blocking_finished();
    }

    // Blocks the calling thread. Writes queued during the wait prolong it.
    void wait_idle() {
        std::unique_lock lock(pending_mu);
        pending_cv.wait(lock, [&] { return pending == 0; });
    }

    static bool write_model(core::SqliteStore::Conn& conn, const UserModel& m) {
        auto st = conn.statement(SAVE_MODEL_SQL);
        if (!st) return false;
        std::string text;
        try {
            text = m.to_json_text();
        } catch (const std::exception&) {
        }
        return (*st)->bind_all(m.user_id, m.agent_id, text, static_cast<std::int64_t>(m.total_conversations),
                               core::to_rfc3339(m.last_updated)).run().has_value();
    }

    // A save that fails leaves the cached model, when still of the same version, to the next
    // flush: a flush writes only what changed since the last save.
    void schedule_save(UserModel snapshot, bool evicted) {
        if (!store) return;
        Key key{snapshot.user_id, snapshot.agent_id};
        // The conversation count serves as the model's version, so that the completion step can
        // tell whether a newer model has taken this one's place.
        const auto version = snapshot.total_conversations;
        // Shared by the two closures: `write` sets it under the store's lock and `after` reads it
        // later. It starts false, so a write that did not happen counts as failed.
        auto written = std::make_shared<bool>(false);
        auto write = [snapshot = std::move(snapshot), written](core::SqliteStore::Conn& conn) {
            *written = write_model(conn, snapshot);
        };
        auto after = [self = this, key = std::move(key), version, evicted, written] {
            // A successful ordinary save has nothing to tidy, so the models lock is not taken.
            if (*written && !evicted) return;
            std::lock_guard lock(self->models_mu);
            if (evicted) {
                auto it = self->evicting.find(key);
                // The pair may have come back and been evicted again since. If version 5 was
                // evicted, updated to 6 and evicted once more, the end of the first write finds 6
                // here and must leave it for the second.
                if (it != self->evicting.end() && it->second.total_conversations == version) self->evicting.erase(it);
            }
            if (!*written) {
                auto it = self->models.find(key);
                if (it != self->models.end() && it->second.model.total_conversations == version) it->second.dirty = true;
            }
        };
        schedule(std::move(write), std::move(after));
    }

    // Called with `models_mu` held, so a slow read holds up every other model look-up. A missing
    // row, a failed statement and text that does not parse all give none.
    std::optional<UserModel> load_one(const Key& key) {
        if (!store) return std::nullopt;
        return store->with([&](core::SqliteStore::Conn& conn) -> std::optional<UserModel> {
            auto st = conn.statement(LOAD_ONE_SQL);
            if (!st) return std::nullopt;
            (*st)->bind_all(key.first, key.second);
            auto row = (*st)->step();
            if (!row || !*row) return std::nullopt;
            auto m = UserModel::from_json_text((*st)->column_text(0));
            if (m) {
                // The ids come from the key and not from the JSON, so the model always agrees with
                // the entry it is cached under.
                m->user_id = key.first;
                m->agent_id = key.second;
            }
            return m;
        });
    }

    // The pair's cache entry, made most recent, loaded (from a pending eviction or the database)
    // when it is not cached; none when it exists nowhere and `create` is false. Call with models_mu.
    Cached* find(const Key& key, bool create) {
        if (auto it = models.find(key); it != models.end()) {
            // Splicing moves the node without invalidating the iterator the entry keeps.
            lru.splice(lru.begin(), lru, it->second.lru);
            return &it->second;
        }
        std::optional<UserModel> found;
        // Its write, still pending, finds no entry to clear: the cache holds the newest model now.
        if (auto ev = evicting.find(key); ev != evicting.end()) found = std::move(evicting.extract(ev).mapped());
        else found = load_one(key);
        if (!found && !create) return nullptr;
        if (!found) found = UserModel::create(key.first, key.second, now());
        auto slot = models.try_emplace(key).first;
        // The entry starts clean: its model is on disk, in a queued write, or new and without any
        // update yet.
        slot->second.model = std::move(*found);
        lru.push_front(&slot->first);
        slot->second.lru = lru.begin();
        // Runs after the entry has gone to the front. As the cap is at least 1, eviction from the
        // back cannot remove the entry about to be returned. The pointer holds only while
        // `models_mu` does.
        evict_beyond_cap();
        return &slot->second;
    }

    void evict_beyond_cap() {
        const std::size_t cap = std::max<std::size_t>(options.max_cached_models, 1);
        while (models.size() > cap) {
            // Extraction keeps the map node alive, so the key that `lru` points at and the model
            // can both be used below.
            auto node = models.extract(*lru.back());
            lru.pop_back();
            // Without a database nothing would ever take it out of `evicting`: it goes, as it
            // would at a restart.
            if (!store) continue;
            // The snapshot is taken before the model is moved away on the next line. The write may
            // finish before that line runs, but its completion step needs `models_mu`, which the
            // caller holds, so it cannot look for the entry in `evicting` too early.
            schedule_save(node.mapped().model.stored_part(), true);
            evicting.insert_or_assign(std::move(node.key()), std::move(node.mapped().model));
        }
    }

    void load_all() {
        if (!store) return;
        auto rows = store->with([&](core::SqliteStore::Conn& conn) -> std::expected<std::vector<UserModel>, std::string> {
            auto st = conn.statement("SELECT user_id, agent_id, model_json FROM user_models");
            if (!st) return std::unexpected(st.error().to_string());
            std::vector<UserModel> out;
            for (;;) {
                auto row = (*st)->step();
                if (!row || !*row) break;
                auto m = UserModel::from_json_text((*st)->column_text(2));
                // A row that does not parse is skipped without failing the load.
                if (!m) continue;
                m->user_id = (*st)->column_text(0);
                m->agent_id = (*st)->column_text(1);
                out.push_back(std::move(*m));
            }
            return out;
        });
        if (!rows) {
            log::warn(ENGINE_TARGET, "Failed to load user models from disk: {}", rows.error());
            return;
        }
        // Beyond the cap the rest stays on disk and is loaded on the pair's next turn.
        const std::size_t cap = std::max<std::size_t>(options.max_cached_models, 1);
        std::size_t loaded = 0;
        std::lock_guard lock(models_mu);
        for (auto& m : *rows) {
            if (loaded == cap) break;
            // The primary key allows one row per pair, so every row gets a new entry and exactly
            // one `lru` node.
            auto slot = models.try_emplace(Key{m.user_id, m.agent_id}).first;
            slot->second.model = std::move(m);
            lru.push_back(&slot->first);
            slot->second.lru = std::prev(lru.end());
            ++loaded;
        }
        if (loaded > 0) log::emit(log::Level::Info, ENGINE_TARGET, "Loaded user models from disk", {{"count", std::to_string(loaded)}});
    }
};

// A database that cannot be opened is only logged: `store` stays null, and saves, loads and log
// rows become no-ops. The models are loaded before the engine is handed out, so no turn can run
// against a half-filled cache.
std::shared_ptr<Engine> Engine::open(EngineOptions options) {
    auto state = std::make_shared<State>();
    state->options = std::move(options);
    state->exploration.rng_state = state->options.router_seed;
    const core::Schema schema{PREDICTION_SCHEMA};
    if (auto db = core::SqliteStore::open_db(state->options.db_path, schema)) {
        // Learning figures, written after every reply: a commit survives the process's death and
        // only a machine's crash can lose the last ones, where a sync of each cost two per reply.
        if (auto normal = db->exec("PRAGMA synchronous=NORMAL"); !normal)
            log::warn(ENGINE_TARGET, "Prediction store commits with a sync each: {}", normal.error().message);
        state->store = std::make_unique<core::SqliteStore>(std::move(*db));
    } else {
        log::warn(ENGINE_TARGET, "Failed to init prediction tables: {}", db.error().to_string());
    }
    state->meta = MetaCognition::start(state->options.metacognition_path, state->options.db_path);
    state->load_all();
    log::info(ENGINE_TARGET, "Prediction engine initialized (embedding: {}, using vocabulary_novelty fallback)",
              state->options.embedding ? "provided" : "none");
    return std::shared_ptr<Engine>(new Engine(std::move(state)));
}

// Does not wait for queued writes. The draining job keeps the state alive until they have run;
// call `wait_for_writes` to know that they have.
Engine::~Engine() = default;

std::optional<learning::UserModelView> Engine::user_model(std::string_view user_id, std::string_view agent_id) {
    auto& s = *state_;
    std::lock_guard lock(s.models_mu);
    // Asking about an unknown pair creates no model, but a known one is loaded if need be and
    // becomes the most recently used.
    const auto* cached = s.find(key_of(user_id, agent_id), false);
    if (!cached) return std::nullopt;
    const UserModel* m = &cached->model;
    learning::UserModelView view;
    // Left unset while no satisfaction has been counted, so a starting mean is not taken for a
    // measured one.
    if (m->avg_satisfaction.count > 0) view.mean_satisfaction = m->avg_satisfaction.mean;
    view.mean_follow_up_rate = m->follow_up_rate.mean;
    if (!m->topic_distribution.empty()) {
        view.top_topic =
            std::ranges::max_element(m->topic_distribution, {}, [](const auto& kv) { return kv.second; })->first;
    }
    view.confidence = m->confidence();
    return view;
}

learning::ConversationMetrics Engine::extract_metrics(std::string_view session_id, std::string_view agent_id,
                                                      std::string_view user_id,
                                                      const std::vector<learning::ConversationMessage>& messages) {
    return prediction::extract_metrics(session_id, agent_id, user_id, messages, std::nullopt, state_->now());
}

boost::asio::awaitable<learning::ScoredTurn> Engine::calculate_error(const Prediction& expected,
                                                                    const ConversationMetrics& measured, const std::string&) {
    // The coroutine may be suspended while the engine is destroyed, so it holds the state itself.
    // The copies below likewise free it from the caller's references before the first wait.
    auto state = state_;
    auto& s = *state;
    ConversationMetrics metrics = measured;
    Prediction prediction = expected;
    prediction.timestamp = s.now();

    // Feedback signals, where there are any, replace the plain count of corrections.
    const double signal = metrics.feedback_signals.empty() ? static_cast<double>(metrics.correction_count)
                                                           : metrics.feedback_score;
    const bool topic_match = metrics.correction_count > 0 && prediction.expected_topic &&
                             std::ranges::find(metrics.topics, *prediction.expected_topic) != metrics.topics.end();
    // Starts at 0.7 and falls with corrections, at half the rate when the turn stayed on the
    // expected topic. Two corrections without signals give 0.1, or 0.4 on topic.
    double inferred = 0.7 - 0.3 * signal * (topic_match ? 0.5 : 1.0);
    // The first follow-up is free; three cost 0.2.
    if (metrics.follow_up_count >= 1) inferred -= 0.1 * (metrics.follow_up_count - 1);
    if (metrics.explicit_feedback) {
        if (*metrics.explicit_feedback == "correction") inferred -= 0.3;
        else if (*metrics.explicit_feedback == "positive") inferred += 0.2;
        else if (*metrics.explicit_feedback == "negative") inferred -= 0.4;
    }
    inferred = std::clamp(inferred, 0.0, 1.0);

    PredictionError error;
    // Positive when the turn went worse than predicted. The sign is kept here, while the composite
    // uses only the size.
    error.delta_satisfaction = prediction.expected_satisfaction - inferred;

    std::optional<std::vector<float>> embedding;
    // Awaited with no lock held, since a mutex must not be kept across a suspension. The model is
    // looked up only afterwards, because it may change or be evicted meanwhile.
    if (s.options.embedding && !metrics.user_text.empty()) embedding = co_await s.options.embedding->embed(metrics.user_text);
    {
        std::lock_guard lock(s.models_mu);
        const auto* cached = s.find(key_of(metrics.user_id, metrics.agent_id), false);
        const UserModel* model = cached ? &cached->model : nullptr;
        // Three sources in order of preference: the embedding against the pair's history, the text
        // against its vocabulary, and bare keywords when the pair has no model. An embedding
        // without a model gets the same 0.5 as an empty history.
        if (embedding) error.topic_surprise = model ? compute_embedding_surprise(*embedding, model->embedding_history, s.now()) : 0.5;
        else if (model) error.topic_surprise = compute_vocabulary_novelty(metrics.user_text, model->vocabulary);
        else error.topic_surprise = keyword_topic_surprise(prediction.expected_topic, metrics.topics);
    }
    error.unexpected_correction =
        prediction.expected_satisfaction > 0.6 &&
        (metrics.feedback_signals.empty() ? metrics.correction_count != 0 : metrics.feedback_score > 0.5);
    error.unexpected_follow_ups = prediction.expected_follow_up_rate < 0.3 && metrics.follow_up_count >= 3;
    double indirect = 0.0;
    // Each such signal adds 0.03, up to 0.1 from the fourth on.
    if (auto it = metrics.feedback_signals.find("IndirectDisagreement"); it != metrics.feedback_signals.end())
        indirect = std::min(0.3 * it->second, 1.0) * 0.1;
    const bool embedding_mode = embedding.has_value();
    // The weights add up to 1 in both modes. Without an embedding the topic surprise counts for
    // 0.05 instead of 0.2, and the satisfaction gap takes up the difference. A gap of 0.4 with a
    // surprise of 0.5 and nothing else gives 0.22 with an embedding and 0.205 without.
    double composite = std::abs(error.delta_satisfaction) * (embedding_mode ? 0.3 : 0.45) +
                       error.topic_surprise * (embedding_mode ? 0.2 : 0.05) + (error.unexpected_correction ? 0.25 : 0.0) +
                       (error.unexpected_follow_ups ? 0.15 : 0.0) + indirect;
    error.composite_error = std::clamp(composite, 0.0, 1.0);
    // NaN is carried on as it is, not passed off as a score within the range.
    if (std::isnan(composite)) error.composite_error = composite;
    // From here on `metrics` and `prediction` are moved from; read them through `error`.
    error.actual = std::move(metrics);
    error.predicted = std::move(prediction);
    {
        std::lock_guard lock(s.meta_mu);
        // One lock covers judging, recording and adjusting, so concurrent turns cannot mix. The
        // turn is judged by the thresholds in force before it, and an adjustment it sets off
        // applies from the next one.
        error.category = categorize(error.composite_error, s.meta.thresholds);
        s.meta.record_prediction(error.composite_error, error.category);
        if (s.meta.evaluation_due()) s.meta.evaluate_and_adjust();
    }
    {
        std::lock_guard lock(s.categories_mu);
        auto& q = s.recent_categories[error.actual.agent_id];
        q.push_back(error.category);
        while (q.size() > RECENT_CATEGORIES) q.pop_front();
    }
    const auto category = std::string(category_name(error.category));
    // The closure copies what it needs, because it may run after `error` has been moved to the
    // caller.
    s.schedule([agent = error.actual.agent_id, user = error.actual.user_id, e = error.composite_error, category,
                when = core::to_rfc3339(s.now())](core::SqliteStore::Conn& conn) {
        if (auto st = conn.statement(LOG_SQL)) (void)(*st)->bind_all(agent, user, e, category, when).run();
    });
    log::emit(log::Level::Debug, ENGINE_TARGET, "Prediction error calculated",
              {{"agent", error.actual.agent_id},
               {"composite", fmt::format("{:.3f}", error.composite_error)},
               {"category", category},
               {"has_embedding", embedding ? "true" : "false"}});

    co_return learning::ScoredTurn{std::move(error), std::move(embedding)};
}

void Engine::log_evolution_event(std::string_view event_type, std::string_view agent_id, std::optional<double> composite_error,
                                 std::optional<std::string_view> category, std::optional<std::string> trigger_context) {
    if (trigger_context) *trigger_context = std::string(core::utf8::first_chars(*trigger_context, 500));
    std::optional<std::string> category_text;
    if (category) category_text = std::string(*category);
    // The id and the time are taken now, not when the queue reaches the write, and the views are
    // copied because their text may be gone by then. The two columns for version and rollback
    // reason are bound as null.
    state_->schedule([id = core::uuid_v4(), agent = std::string(agent_id), type = std::string(event_type), composite_error,
                      category = std::move(category_text), context = std::move(trigger_context),
                      when = core::to_rfc3339(state_->now())](core::SqliteStore::Conn& conn) {
        auto st = conn.statement(EVENT_SQL);
        if (!st) return;
        (void)(*st)->bind_all(id, agent, type, composite_error, category, context, std::nullopt, std::nullopt, when).run();
    });
}

void Engine::update_user_model(std::string_view user_id, std::string_view agent_id,
                               const ConversationMetrics& metrics, const std::optional<std::vector<float>>& embedding) {
    auto& s = *state_;
    std::lock_guard lock(s.models_mu);
    // With `create` true this is never null. The model changes only in memory; `dirty` leaves it
    // for the next flush unless a save comes first.
    auto* cached = s.find(key_of(user_id, agent_id), true);
    cached->model.update_from_metrics(metrics, s.now());
    if (embedding) cached->model.update_embedding(*embedding, s.options.max_embedding_history, s.now());
    cached->dirty = true;
}

std::uint32_t Engine::count_update(std::string_view user_id, std::string_view agent_id) {
    std::lock_guard lock(state_->models_mu);
    auto it = state_->models.find(key_of(user_id, agent_id));
    // Looks in the cache only, without loading the pair or making it recent. A pair that is not
    // cached counts as being at its first update.
    return it == state_->models.end() ? 1 : ++it->second.updates_since_save;
}

void Engine::reset_update_count(std::string_view user_id, std::string_view agent_id) {
    std::lock_guard lock(state_->models_mu);
    if (auto it = state_->models.find(key_of(user_id, agent_id)); it != state_->models.end())
        it->second.updates_since_save = 0;
}

boost::asio::awaitable<void> Engine::save_model(const std::string& user_id, const std::string& agent_id) {
    std::optional<UserModel> snapshot;
    {
        std::lock_guard lock(state_->models_mu);
        if (auto it = state_->models.find(key_of(user_id, agent_id)); it != state_->models.end()) {
            // The snapshot and the cleared flag belong under one lock: an update arriving later
            // sets `dirty` again and is not lost. Should the write fail, `schedule_save` restores
            // the flag.
            snapshot = it->second.model.stored_part();
            it->second.dirty = false;
        }
    }
    if (snapshot) state_->schedule_save(std::move(*snapshot), false);
    // Returns once the write is queued, not once it is on disk.
    co_return;
}

std::optional<ConversationOutcome> Engine::extract_outcome(std::string_view session_id, std::string_view agent_id,
                                                           const std::vector<learning::ConversationMessage>& messages) {
    return prediction::extract_outcome(session_id, agent_id, messages);
}

// The thresholds are copied so that the outcome is applied without holding `meta_mu`.
void Engine::apply_outcome(PredictionError& error, const ConversationOutcome& outcome) {
    Thresholds t;
    {
        std::lock_guard lock(state_->meta_mu);
        t = state_->meta.thresholds;
    }
    prediction::apply_outcome(error, outcome, t);
}

std::uint64_t Engine::total_predictions() {
    std::lock_guard lock(state_->meta_mu);
    return state_->meta.total_predictions;
}

learning::MetaCognitionSnapshot Engine::metacognition() {
    std::lock_guard lock(state_->meta_mu);
    return {state_->meta.total_predictions, state_->meta.adaptive_max_generations()};
}

void Engine::record_outcome(learning::ErrorCategory category, bool effective) {
    std::lock_guard lock(state_->meta_mu);
    state_->meta.record_outcome(category, effective);
}

// Oldest first, at most ten; empty for an agent with no scored turn since the start.
std::vector<learning::ErrorCategory> Engine::category_window(std::string_view agent_id) {
    std::lock_guard lock(state_->categories_mu);
    std::vector<learning::ErrorCategory> out;
    if (auto it = state_->recent_categories.find(agent_id); it != state_->recent_categories.end())
        out.assign(it->second.begin(), it->second.end());
    return out;
}

learning::EvolutionAction Engine::route(const PredictionError& error, std::uint32_t significant_run) {
    // Held for the whole call, as all routing decisions share one exploration state.
    std::lock_guard lock(state_->exploration_mu);
    return prediction::route(error, significant_run, state_->exploration, state_->capitulation_window);
}

boost::asio::awaitable<void> Engine::flush_all() {
    auto state = state_;
    // A model unchanged since its last save is on disk already, or in a write the wait below
    // waits for.
    std::vector<UserModel> snapshots;
    {
        std::lock_guard lock(state->models_mu);
        for (auto& [_, cached] : state->models) {
            if (!cached.dirty) continue;
            snapshots.push_back(cached.model.stored_part());
            cached.dirty = false;
        }
    }
    // The saves are queued after `models_mu` is released, so turns can go on meanwhile.
    for (auto& m : snapshots) state->schedule_save(std::move(m), false);
    auto wait = [state] { state->wait_idle(); };
    // The wait blocks its thread, so it runs on the blocking pool and not on the coroutine's
    // executor. It covers everything queued, log rows and evictions included.
    co_await core::on_blocking_pool(std::move(wait));
    log::info(ENGINE_TARGET, "Flushed all user models to disk");
}

boost::asio::awaitable<void> Engine::persist_metacognition(const std::filesystem::path& path) {
    auto state = state_;
    // The lock is taken inside the job, so what is persisted is the state when the job runs, and
    // scoring waits while the file is written.
    auto write = [state, path] {
        std::lock_guard lock(state->meta_mu);
        (void)state->meta.persist(path);
    };
    co_await core::on_blocking_pool(std::move(write));
}

void Engine::wait_for_writes() { state_->wait_idle(); }

MetaCognition Engine::metacognition_copy() {
    std::lock_guard lock(state_->meta_mu);
    return state_->meta;
}

std::size_t Engine::cached_models() {
    std::lock_guard lock(state_->models_mu);
    return state_->models.size();
}

// Returns a copy, and unlike `user_model` neither reads the database nor changes the order of
// eviction.
std::optional<UserModel> Engine::cached_model(std::string_view user_id, std::string_view agent_id) {
    std::lock_guard lock(state_->models_mu);
    auto it = state_->models.find(key_of(user_id, agent_id));
    if (it == state_->models.end()) return std::nullopt;
    return it->second.model;
}

// Times are compared as text, which works because `since` goes through the same formatting as the
// stored rows; a row exactly at `since` is left out. Over no rows AVG and SUM are NULL, so
// COALESCE turns them into zeros and an agent without predictions gets an empty tally, not an
// error.
std::expected<TurnTally, std::string> tally_turns_since(core::Db& db, std::string_view agent_id, core::Timestamp since) {
    // One pass over the agent's rows since the moment gives all three figures.
    auto st = db.prepare(
        "SELECT COUNT(*), COALESCE(AVG(composite_error), 0.0), COALESCE(SUM(category IN ('Significant', 'Critical')), 0) "
        "FROM prediction_log WHERE agent_id = ?1 AND timestamp > ?2");
    if (!st) return std::unexpected("query prediction_log: " + st.error().message);
    st->bind_all(agent_id, core::to_rfc3339(since));
    auto row = st->step();
    // A failed step and a missing row are told apart, so the caller's message names the database's
    // own error when there is one.
    if (!row) return std::unexpected("query prediction_log: " + row.error().message);
    if (!*row) return std::unexpected(std::string("query prediction_log: no row"));
    return TurnTally{st->column_int(0), st->column_double(1), st->column_int(2)};
}

}  // namespace vellomar::gateway::prediction
