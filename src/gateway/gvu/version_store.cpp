#include "gateway/gvu/version_store.hpp"

#include "core/base64.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"
#include "gateway/gvu/evolution_db.hpp"
#include "gateway/learning/json_read.hpp"

#include <atomic>
#include <cmath>

namespace vellomar::gateway::gvu {

namespace {

constexpr std::string_view STORE_TARGET = "vellomar_gateway::gvu::version_store";

std::atomic<bool> VERSION_STORE_NO_CRYPTO_WARNED{false};

constexpr std::string_view VERSION_COLUMNS =
    "version_id, agent_id, soul_hash, soul_summary, applied_at, observation_end, status, pre_metrics_json, "
    "post_metrics_json, proposal_id, rollback_diff";

std::string select_versions(std::string_view where_and_rest) {
    std::string sql = "SELECT ";
    sql += VERSION_COLUMNS;
    sql += " FROM soul_versions ";
    sql += where_and_rest;
    return sql;
}

nlohmann::ordered_json finite_or_null(double v) { return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(); }

std::expected<double, std::string> metric_float(const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end()) return std::unexpected(std::string("missing field `") + key + "`");
    if (!it->is_number()) return std::unexpected(std::string("invalid type for `") + key + "`, expected f64");
    return it->get<double>();
}

std::expected<std::uint32_t, std::string> metric_count(const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end()) return std::unexpected(std::string("missing field `") + key + "`");
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 0xFFFF'FFFFu)
        return std::unexpected(std::string("invalid type for `") + key + "`, expected u32");
    return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

std::optional<std::string> text_column(const core::Statement& st, int col) {
    if (st.column_type(col) != core::Statement::ColumnType::Text) return std::nullopt;
    return st.column_text(col);
}

// Sealed values are padded standard Base64 of nonce, ciphertext and tag: anything else was
// never sealed by us.
bool looks_sealed(std::string_view stored) {
    auto bytes = core::base64_decode(stored);
    return bytes && bytes->size() >= security::CryptoEngine::OVERHEAD;
}

std::string seconds_text(double secs) { return fmt::format("{:.1f}s", secs); }

}  // namespace

std::string to_json(const VersionMetrics& m) {
    nlohmann::ordered_json o;
    o["positive_feedback_ratio"] = finite_or_null(m.positive_feedback_ratio);
    o["avg_prediction_error"] = finite_or_null(m.avg_prediction_error);
    o["user_correction_rate"] = finite_or_null(m.user_correction_rate);
    o["contract_violations"] = m.contract_violations;
    o["conversations_count"] = m.conversations_count;
    return o.dump();
}

std::expected<VersionMetrics, std::string> read_version_metrics(std::string_view text) {
    auto parsed = learning::parse_json_strict(text);
    if (!parsed) return std::unexpected(parsed.error());
    const auto& o = *parsed;
    if (!o.is_object()) return std::unexpected("invalid type, expected struct VersionMetrics");
    auto pos = metric_float(o, "positive_feedback_ratio");
    if (!pos) return std::unexpected(pos.error());
    auto err = metric_float(o, "avg_prediction_error");
    if (!err) return std::unexpected(err.error());
    auto corr = metric_float(o, "user_correction_rate");
    if (!corr) return std::unexpected(corr.error());
    auto viol = metric_count(o, "contract_violations");
    if (!viol) return std::unexpected(viol.error());
    auto conv = metric_count(o, "conversations_count");
    if (!conv) return std::unexpected(conv.error());
    return VersionMetrics{*pos, *err, *corr, *viol, *conv};
}

std::string_view to_string(VersionStatus status) {
    switch (status) {
        case VersionStatus::Confirmed: return "confirmed";
        case VersionStatus::RolledBack: return "rolled_back";
        case VersionStatus::Observing: break;
    }
    return "observing";
}

VersionStatus version_status_from_str(std::string_view text) {
    if (text == "confirmed") return VersionStatus::Confirmed;
    if (text == "rolled_back") return VersionStatus::RolledBack;
    return VersionStatus::Observing;
}

std::string_view display_name(VersionStatus status) {
    switch (status) {
        case VersionStatus::Confirmed: return "Confirmed";
        case VersionStatus::RolledBack: return "RolledBack";
        case VersionStatus::Observing: break;
    }
    return "Observing";
}

ExperimentLogEntry ExperimentLogEntry::create(std::string agent_id, std::uint32_t generations_used, std::uint32_t generations_budget,
                                              std::chrono::nanoseconds duration, std::string outcome, std::string description) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(duration);
    const auto nanos = (duration - whole).count();
    return {core::uuid_v4(),    std::move(agent_id),
            core::now_utc(),    generations_used,
            generations_budget, static_cast<double>(whole.count()) + static_cast<double>(nanos) / 1e9,
            std::move(outcome), std::move(description)};
}

VersionStore VersionStore::create(std::filesystem::path db_path) {
    if (!VERSION_STORE_NO_CRYPTO_WARNED.exchange(true))
        log::warn(STORE_TARGET,
                  "VersionStore initialized without encryption — rollback_diff stored as plaintext. Use "
                  "VersionStore::with_crypto() for production.");
    return with_crypto(std::move(db_path), std::nullopt);
}

VersionStore VersionStore::with_crypto(std::filesystem::path db_path, const std::optional<security::Key>& key) {
    std::optional<security::CryptoEngine> crypto;
    if (key) {
        if (auto engine = security::CryptoEngine::create(*key)) crypto.emplace(std::move(*engine));
    }
    VersionStore store(std::move(db_path), std::move(crypto));
    (void)store.connect();
    return store;
}

core::SqliteResult<VersionStore::Lease> VersionStore::connect() const {
    std::unique_lock lock(shared_->mu);
    if (!shared_->db) {
        auto db = open_evolution_db(db_path_);
        if (!db) return std::unexpected(std::move(db.error()));
        if (auto made = create_evolution_tables(*db); !made)
            log::warn(STORE_TARGET, "Failed to init version store tables: {}", made.error().message);
        shared_->db.emplace(std::move(*db));
    }
    return Lease(std::move(lock), *shared_->db);
}

std::expected<void, std::string> VersionStore::in_transaction(const std::function<void()>& body) const {
    auto db = connect();
    if (!db) return std::unexpected(db.error().message);
    if (shared_->in_transaction) {
        body();
        return {};
    }
    core::Db::Transaction tx(**db);
    if (!tx.ok()) return std::unexpected(tx.error() ? tx.error()->message : std::string("cannot begin a transaction"));
    shared_->in_transaction = true;
    struct Leave {
        bool& flag;
        ~Leave() { flag = false; }
    } leave{shared_->in_transaction};
    body();
    if (auto done = tx.commit(); !done) return std::unexpected(done.error().message);
    return {};
}

std::string VersionStore::encrypt_rollback(std::string_view text) const {
    if (!crypto_) return std::string(text);
    auto sealed = crypto_->encrypt_string(text);
    if (sealed) return std::move(*sealed);
    log::warn(STORE_TARGET, "Failed to encrypt rollback_diff: {} — storing as plaintext", sealed.error().detail());
    return std::string(text);
}

std::expected<std::string, std::string> VersionStore::decrypt_rollback(std::string_view stored) const {
    if (!crypto_) {
        if (looks_sealed(stored)) return std::unexpected(std::string("rollback text is sealed and no key is loaded"));
        return std::string(stored);
    }
    auto plain = crypto_->decrypt_string(stored);
    if (plain) return std::move(*plain);
    log::warn(STORE_TARGET, "Failed to decrypt rollback_diff (may be pre-encryption plaintext): {}", plain.error().detail());
    if (looks_sealed(stored)) return std::unexpected("rollback text is sealed and cannot be opened: " + plain.error().detail());
    return std::string(stored);
}

namespace {

std::optional<SoulVersion> row_to_version(const core::Statement& st) {
    auto version_id = text_column(st, 0), agent_id = text_column(st, 1), soul_hash = text_column(st, 2),
         soul_summary = text_column(st, 3), applied_at = text_column(st, 4), observation_end = text_column(st, 5),
         status = text_column(st, 6), pre = text_column(st, 7), proposal_id = text_column(st, 9),
         rollback = text_column(st, 10);
    if (!version_id || !agent_id || !soul_hash || !soul_summary || !applied_at || !observation_end || !status || !pre ||
        !proposal_id || !rollback)
        return std::nullopt;
    const auto post_type = st.column_type(8);
    if (post_type != core::Statement::ColumnType::Null && post_type != core::Statement::ColumnType::Text) return std::nullopt;
    SoulVersion v;
    v.version_id = std::move(*version_id);
    v.agent_id = std::move(*agent_id);
    v.soul_hash = std::move(*soul_hash);
    v.soul_summary = std::move(*soul_summary);
    v.applied_at = core::parse_rfc3339(*applied_at).value_or(core::now_utc());
    v.observation_end = core::parse_rfc3339(*observation_end).value_or(core::now_utc());
    v.status = version_status_from_str(*status);
    v.pre_metrics = read_version_metrics(*pre).value_or(VersionMetrics{});
    if (post_type == core::Statement::ColumnType::Text) {
        if (auto post = read_version_metrics(st.column_text(8))) v.post_metrics = *post;
    }
    v.proposal_id = std::move(*proposal_id);
    v.rollback_diff = std::move(*rollback);
    return v;
}

}  // namespace

namespace {

template <class... Args>
std::vector<SoulVersion> query_many(const VersionStore& store, const std::string& sql, const Args&... args) {
    std::vector<SoulVersion> out;
    auto db = store.connect();
    if (!db) return out;
    auto st = (*db)->prepare(sql);
    if (!st) return out;
    st->bind_all(args...);
    for (;;) {
        auto more = st->step();
        if (!more || !*more) break;
        auto v = row_to_version(*st);
        if (!v) continue;
        if (auto plain = store.decrypt_rollback(v->rollback_diff)) v->rollback_diff = std::move(*plain);
        else v->rollback_unreadable = std::move(plain.error());
        out.push_back(std::move(*v));
    }
    return out;
}

template <class... Args>
std::expected<int, std::string> run_write(const VersionStore& store, std::string_view sql, const Args&... args) {
    auto db = store.connect();
    if (!db) return std::unexpected(db.error().message);
    auto st = (*db)->prepare(sql);
    if (!st) return std::unexpected(st.error().message);
    st->bind_all(args...);
    if (auto done = st->run(); !done) return std::unexpected(done.error().message);
    return (*db)->changes();
}

}  // namespace

std::expected<void, std::string> VersionStore::record_version(const SoulVersion& v) const {
    const auto pre = to_json(v.pre_metrics);
    std::optional<std::string> post;
    if (v.post_metrics) post = to_json(*v.post_metrics);
    auto done = run_write(*this,
                          "INSERT OR REPLACE INTO soul_versions (version_id, agent_id, soul_hash, soul_summary, applied_at, "
                          "observation_end, status, pre_metrics_json, post_metrics_json, proposal_id, rollback_diff) VALUES "
                          "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
                          v.version_id, v.agent_id, v.soul_hash, v.soul_summary, core::to_rfc3339(v.applied_at),
                          core::to_rfc3339(v.observation_end), to_string(v.status), pre, post, v.proposal_id,
                          encrypt_rollback(v.rollback_diff));
    if (!done) return std::unexpected(done.error());
    log::emit(log::Level::Info, STORE_TARGET, "Soul version recorded", {{"version", v.version_id}, {"agent", v.agent_id}});
    return {};
}

std::expected<void, std::string> VersionStore::mark_confirmed(std::string_view version_id, const VersionMetrics& post) const {
    auto done = run_write(*this, "UPDATE soul_versions SET status = 'confirmed', post_metrics_json = ?1 WHERE version_id = ?2",
                          to_json(post), version_id);
    if (!done) return std::unexpected(done.error());
    log::emit(log::Level::Info, STORE_TARGET, "Soul version confirmed", {{"version", std::string(version_id)}});
    return {};
}

std::expected<void, std::string> VersionStore::mark_rolled_back(std::string_view version_id, std::string_view reason) const {
    auto done = run_write(*this, "UPDATE soul_versions SET status = 'rolled_back' WHERE version_id = ?1", version_id);
    if (!done) return std::unexpected(done.error());
    log::emit(log::Level::Info, STORE_TARGET, "Soul version rolled back",
              {{"version", std::string(version_id)}, {"reason", std::string(reason)}});
    return {};
}

std::optional<SoulVersion> VersionStore::get_observing_version(std::string_view agent_id) const {
    auto rows = query_many(*this, select_versions("WHERE agent_id = ?1 AND status = 'observing' ORDER BY applied_at DESC LIMIT 1"),
                           agent_id);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

std::expected<bool, std::string> VersionStore::confirm_if_expired(std::string_view version_id, const VersionMetrics& post,
                                                                  core::Timestamp now) const {
    auto db = connect();
    if (!db) return std::unexpected(db.error().message);
    auto st = (*db)->prepare(
        "UPDATE soul_versions SET status = 'confirmed', post_metrics_json = ?1 WHERE version_id = ?2 AND status = 'observing' AND "
        "observation_end < ?3");
    if (!st) return std::unexpected(st.error().message);
    st->bind_all(to_json(post), version_id, core::to_rfc3339(now));
    if (auto done = st->run(); !done) return std::unexpected(done.error().message);
    return (*db)->changes() == 1;
}

std::expected<bool, std::string> VersionStore::move_expired_window(std::string_view version_id, core::Timestamp end,
                                                                   core::Timestamp now, Sync sync) const {
    auto db = connect();
    if (!db) return std::unexpected("open evolution.db: " + db.error().message);
    std::optional<std::int64_t> synchronous;
    if (sync == Sync::Relaxed) {
        if (auto q = (*db)->prepare("PRAGMA synchronous"); q)
            if (auto row = q->step(); row && *row) synchronous = q->column_int(0);
        if (synchronous) (void)(*db)->exec("PRAGMA synchronous=NORMAL");
    }
    struct Restore {
        core::Db& db;
        std::optional<std::int64_t> level;
        ~Restore() {
            if (level) (void)db.exec(fmt::format("PRAGMA synchronous={}", *level));
        }
    } restore{**db, synchronous};
    auto st = (*db)->prepare(
        "UPDATE soul_versions SET observation_end = ?1 WHERE version_id = ?2 AND status = 'observing' AND observation_end < ?3");
    if (!st) return std::unexpected("update observation_end: " + st.error().message);
    st->bind_all(core::to_rfc3339(end), version_id, core::to_rfc3339(now));
    if (auto done = st->run(); !done) return std::unexpected("update observation_end: " + done.error().message);
    return (*db)->changes() == 1;
}

void VersionStore::restore_window(std::string_view version_id, core::Timestamp end, std::string_view moved_to) const {
    auto db = connect();
    if (!db) return;
    auto st = (*db)->prepare("UPDATE soul_versions SET observation_end = ?1 WHERE version_id = ?2 AND observation_end = ?3");
    if (!st) return;
    st->bind_all(core::to_rfc3339(end), version_id, moved_to);
    (void)st->run();
}

std::vector<SoulVersion> VersionStore::get_expired_observations_at(core::Timestamp now) const {
    return query_many(*this, select_versions("WHERE status = 'observing' AND observation_end < ?1"), core::to_rfc3339(now));
}

std::vector<SoulVersion> VersionStore::get_history(std::string_view agent_id, std::uint32_t limit) const {
    return query_many(*this, select_versions("WHERE agent_id = ?1 ORDER BY applied_at DESC LIMIT ?2"), agent_id,
                      static_cast<std::int64_t>(limit));
}

std::expected<std::string, std::string> VersionStore::store_deferred(std::string_view agent_id,
                                                                      const std::vector<TextGradient>& gradients,
                                                                      double retry_after_hours, std::uint32_t retry_count) const {
    auto db = connect();
    if (!db) return std::unexpected(db.error().message);
    auto id = core::uuid_v4();
    const auto now = core::now_utc();
    const auto span = std::chrono::seconds(static_cast<std::int64_t>(retry_after_hours * 3600.0));
    auto st = (*db)->prepare(
        "INSERT INTO deferred_gvu (id, agent_id, gradients_json, retry_after, retry_count, created_at, status) VALUES (?1, ?2, "
        "?3, ?4, ?5, ?6, 'pending')");
    if (!st) return std::unexpected("Store deferred: " + st.error().message);
    st->bind_all(id, agent_id, to_json_text(gradients), core::to_rfc3339(now + span), static_cast<std::int64_t>(retry_count),
                 core::to_rfc3339(now));
    if (auto done = st->run(); !done) return std::unexpected("Store deferred: " + done.error().message);
    return id;
}

namespace {

// Rows of "SELECT id, agent_id, gradients_json, retry_after, retry_count FROM deferred_gvu"; a row
// that does not read is passed over.
std::vector<DeferredGvu> read_deferred(core::Statement& st) {
    std::vector<DeferredGvu> out;
    for (;;) {
        auto more = st.step();
        if (!more || !*more) break;
        auto id = text_column(st, 0), agent = text_column(st, 1), gradients = text_column(st, 2);
        if (!id || !agent || !gradients || st.column_type(4) != core::Statement::ColumnType::Integer) continue;
        const auto count = st.column_int(4);
        if (count < 0 || count > 0xFFFF'FFFFll) continue;
        out.push_back({std::move(*id), std::move(*agent), parse_text_gradients(*gradients).value_or(std::vector<TextGradient>{}),
                       static_cast<std::uint32_t>(count)});
    }
    return out;
}

// The pending retries due by ?1 that `filter` (an " AND ..." clause) keeps, each agent's oldest first.
std::vector<DeferredGvu> due_deferred(const VersionStore& store, std::string_view filter, const auto&... args) {
    auto db = store.connect();
    if (!db) return {};
    auto st = (*db)->prepare(fmt::format("SELECT id, agent_id, gradients_json, retry_after, retry_count FROM deferred_gvu "
                                         "WHERE status = 'pending' AND retry_after <= ?1{} ORDER BY agent_id, created_at ASC",
                                         filter));
    if (!st) return {};
    st->bind_all(args...);
    return read_deferred(*st);
}

}  // namespace

std::vector<DeferredGvu> VersionStore::get_pending_deferred_at(std::string_view agent_id, core::Timestamp now) const {
    return due_deferred(*this, " AND agent_id = ?2", core::to_rfc3339(now), agent_id);
}

std::vector<DeferredGvu> VersionStore::get_all_pending_deferred_at(core::Timestamp now) const {
    return due_deferred(*this, "", core::to_rfc3339(now));
}

std::expected<void, std::string> VersionStore::mark_deferred_completed(std::string_view id) const {
    auto db = connect();
    if (!db) return std::unexpected(db.error().message);
    auto st = (*db)->prepare("UPDATE deferred_gvu SET status = 'completed' WHERE id = ?1");
    if (!st) return std::unexpected("Mark deferred completed: " + st.error().message);
    st->bind_all(id);
    if (auto done = st->run(); !done) return std::unexpected("Mark deferred completed: " + done.error().message);
    return {};
}

void VersionStore::record_experiment(const ExperimentLogEntry& e) const {
    auto db = connect();
    if (!db) {
        log::warn(STORE_TARGET, "Failed to open DB for experiment log: {}", db.error().message);
        return;
    }
    auto st = (*db)->prepare(
        "INSERT INTO gvu_experiment_log (id, agent_id, timestamp, generations_used, generations_budget, duration_secs, outcome, "
        "description) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    std::expected<void, core::SqliteError> done;
    if (!st) {
        done = std::unexpected(st.error());
    } else {
        st->bind_all(e.id, e.agent_id, core::to_rfc3339(e.timestamp), static_cast<std::int64_t>(e.generations_used),
                     static_cast<std::int64_t>(e.generations_budget), e.duration_secs, e.outcome, e.description);
        done = st->run();
    }
    if (!done) {
        log::emit(log::Level::Warn, STORE_TARGET, fmt::format("Failed to record experiment: {}", done.error().message),
                  {{"agent", e.agent_id}});
        return;
    }
    log::emit(log::Level::Info, STORE_TARGET, "GVU experiment logged",
              {{"agent", e.agent_id},
               {"outcome", e.outcome},
               {"generations", std::to_string(e.generations_used)},
               {"duration", seconds_text(e.duration_secs)}});
}

}  // namespace vellomar::gateway::gvu
