/*
 * Keeps the originals behind redaction tokens in SQLite, sealed with the owning agent's key, and
 * gives them back until they expire. insert_mapping seals and stores an original; lookup_mapping
 * checks agent, session and expiry before it unseals one. Both take their CryptoEngine from
 * engine_for, which caches them by agent in engines_ under engines_mu_, while database work runs
 * inside store_->with. Expiry takes two steps: mark_expired sets a marker and purge_expired
 * deletes marked rows only, so the first must run before the second finds anything.
 */
#include "redaction/vault/store.hpp"

#include "core/fs.hpp"
#include "core/sqlite_store.hpp"
#include "core/utf8.hpp"
#include "redaction/vault/key.hpp"
#include "security/crypto_engine.hpp"

#include <fmt/core.h>

#include <charconv>
#include <ctime>
#include <limits>

namespace vellomar::redaction::vault {

namespace {

// The token alone is the primary key, so two agents can't hold the same one at once;
// insert_mapping checks ownership for that reason. The time columns hold Unix seconds, and
// restore_scope holds the text of RestoreScope::to_json. expired_marker is set to 1 by
// mark_expired and returns to 0 only when insert_mapping replaces the row.
constexpr std::string_view VAULT_TABLES = R"sql(
CREATE TABLE IF NOT EXISTS redaction_mappings (
    token TEXT PRIMARY KEY,
    original_enc BLOB NOT NULL,
    category TEXT NOT NULL,
    rule_id TEXT NOT NULL,
    agent_id TEXT NOT NULL,
    session_id TEXT,
    restore_scope TEXT NOT NULL,
    cross_session INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL,
    reveal_count INTEGER NOT NULL DEFAULT 0,
    last_reveal_at INTEGER,
    expired_marker INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS vault_meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
)sql";

// idx_expires serves the range conditions in mark_expired and purge_expired, idx_category the
// grouping in stats.
constexpr std::string_view VAULT_INDEXES = R"sql(
CREATE INDEX IF NOT EXISTS idx_session ON redaction_mappings(agent_id, session_id);
CREATE INDEX IF NOT EXISTS idx_expires ON redaction_mappings(expires_at);
CREATE INDEX IF NOT EXISTS idx_category ON redaction_mappings(category);
)sql";

RedactionError sql_error(const core::SqliteError& e) { return RedactionError::sqlite(e.to_string()); }

// Wall-clock seconds, because the stored times must still make sense after a restart.
std::int64_t unix_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Saturates instead of wrapping: a huge TTL means "never", not "already expired".
std::int64_t expiry(std::int64_t now, std::int64_t ttl_hours) {
    // With now = 1000 and a TTL of 2 hours, secs is 7200 and the row expires at 8200. A negative
    // TTL gives a time already past.
    std::int64_t secs = 0;
    std::int64_t at = 0;
    if (__builtin_mul_overflow(ttl_hours, std::int64_t{3600}, &secs) || __builtin_add_overflow(now, secs, &at))
        return ttl_hours < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    return at;
}

// A view without a copy, so the text must outlive every use of the span.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string_view as_chars(const security::Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Two missing sessions are equal, and a missing one never equals a given one, not even an empty
// string.
bool same_session(const std::optional<std::string>& stored, std::optional<std::string_view> given) {
    if (!stored || !given) return !stored && !given;
    return *stored == *given;
}

// The sealed original of a live row that holds this same agent, kind of session and session.
struct ExistingRow {
    std::string agent_id;
    std::optional<std::string> session_id;
    bool cross_session;
    // True while the row is unmarked and its expiry still lies ahead.
    bool live;
    std::string sealed;
};

}  // namespace

VaultStore::VaultStore(std::unique_ptr<core::SqliteStore> store, std::filesystem::path keys_dir)
    : store_(std::move(store)), keys_dir_(std::move(keys_dir)) {}
VaultStore::~VaultStore() = default;

// Can be run again on an existing vault: the tables and indexes are created only if absent, and
// the metadata keeps its first values. Any failing step returns its error and no store.
std::expected<std::shared_ptr<VaultStore>, RedactionError> VaultStore::open(const std::filesystem::path& db_path,
                                                                            const std::filesystem::path& keys_dir) {
    if (auto made = core::create_dirs(db_path.parent_path(), 0700); !made)
        return std::unexpected(RedactionError::io(made.error().detail()));
    if (auto made = core::create_dirs(keys_dir, 0700); !made) return std::unexpected(RedactionError::io(made.error().detail()));
    static constexpr core::Schema schema{.tables = VAULT_TABLES, .indexes = VAULT_INDEXES};
    auto db = core::SqliteStore::open_db(db_path, schema);
    if (!db) return std::unexpected(sql_error(db.error()));
    if (auto r = db->exec("PRAGMA synchronous=NORMAL;"); !r) return std::unexpected(sql_error(r.error()));
    {
        // OR IGNORE leaves rows that are already there, so created_at stays the time of the first
        // open. The block ends the statement's life before db is moved into the store below.
        auto meta =
            db->prepare("INSERT OR IGNORE INTO vault_meta(key, value) VALUES ('schema_version', '1'), ('created_at', ?1)");
        if (!meta) return std::unexpected(sql_error(meta.error()));
        if (auto r = meta->bind(1, std::to_string(unix_now())).run(); !r) return std::unexpected(sql_error(r.error()));
    }
    auto store = std::make_shared<VaultStore>(std::make_unique<core::SqliteStore>(std::move(*db)), keys_dir);
    // Reads the metadata back through the finished store; only a failed read stops the open, as
    // the number itself isn't compared here.
    if (auto v = store->current_version(); !v) return std::unexpected(std::move(v.error()));
    return store;
}

// Gives 0 when the row is missing or its text is not a whole number that fits 32 bits: "1" and
// "+1" give 1, "1x" gives 0. Only database failures are errors.
std::expected<std::int32_t, RedactionError> VaultStore::current_version() {
    return store_->with([&](core::SqliteStore::Conn& c) -> std::expected<std::int32_t, RedactionError> {
        auto st = c.statement("SELECT value FROM vault_meta WHERE key = 'schema_version'");
        if (!st) return std::unexpected(sql_error(st.error()));
        auto row = (*st)->step();
        if (!row) return std::unexpected(sql_error(row.error()));
        if (!*row) return 0;
        std::string text = (*st)->column_text(0);
        std::string_view digits = text;
        if (digits.starts_with('+')) digits.remove_prefix(1);
        std::int32_t v = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return 0;
        return v;
    });
}

// Returns a shared pointer, so the engine stays usable after the lock is released. A failure is
// not cached, and the next call tries again.
std::expected<std::shared_ptr<const security::CryptoEngine>, RedactionError> VaultStore::engine_for(
    std::string_view agent_id) {
    {
        std::lock_guard lock(engines_mu_);
        if (auto it = engines_.find(std::string(agent_id)); it != engines_.end()) return it->second;
    }
    // Key loading and the key schedule run outside the lock; a racing first use keeps one engine.
    auto key = vault::load_or_generate(agent_id, keys_dir_);
    // An id that load_or_generate refuses ends here, so it never becomes an entry in engines_.
    if (!key) return std::unexpected(std::move(key.error()));
    auto engine = security::CryptoEngine::create(*key);
    // Wiped before the result is checked, so the local key is cleared on failure as well.
    security::wipe(key->data(), key->size());
    if (!engine) return std::unexpected(RedactionError::crypto(fmt::format("CryptoEngine init failed: {}", engine.error().detail())));
    auto shared = std::make_shared<const security::CryptoEngine>(std::move(*engine));
    std::lock_guard lock(engines_mu_);
    // If another thread has added an engine meanwhile, try_emplace keeps that one and this call
    // returns it; the one built here is dropped.
    auto [it, inserted] = engines_.try_emplace(std::string(agent_id), std::move(shared));
    return it->second;
}

// Reports a taken token as Collision, which is a normal outcome and not an error: the caller can
// try another hash, such as the next candidate_hash. Storing the same original again for the same
// owner succeeds and renews the row.
std::expected<InsertOutcome, RedactionError> VaultStore::insert_mapping(const NewMapping& m) {
    auto engine = engine_for(m.agent_id);
    if (!engine) return std::unexpected(std::move(engine.error()));
    // Sealing comes before the transaction, so a key or encryption failure leaves the table
    // untouched.
    auto sealed = (*engine)->encrypt(as_bytes(m.original));
    if (!sealed) return std::unexpected(RedactionError::crypto(fmt::format("encrypt failed: {}", sealed.error().detail())));
    const std::int64_t now = unix_now();
    const std::string scope_json = m.restore_scope.to_json();

    return store_->with([&](core::SqliteStore::Conn& c) -> std::expected<InsertOutcome, RedactionError> {
        // The check and the write share one transaction, so the row that was judged is the row
        // that gets replaced.
        auto work = [&]() -> std::expected<InsertOutcome, RedactionError> {
            // The token is the row's key across every agent and session: a live row that belongs to
            // someone else, or to another original, is never replaced.
            auto find = c.statement(
                "SELECT agent_id, session_id, cross_session, expired_marker, expires_at, original_enc "
                "FROM redaction_mappings WHERE token = ?1");
            if (!find) return std::unexpected(sql_error(find.error()));
            (*find)->bind(1, m.token);
            auto row = (*find)->step();
            if (!row) return std::unexpected(sql_error(row.error()));
            if (*row) {
                const auto& st = **find;
                // The indexes follow the SELECT order above: 2 is cross_session, 3 expired_marker,
                // 4 expires_at and 5 the sealed original. The struct owns its strings, so they
                // don't depend on the statement's current row.
                ExistingRow existing{st.column_text(0), st.column_opt_text(1), st.column_int(2) != 0,
                                     st.column_int(3) == 0 && now < st.column_int(4), st.column_text(5)};
                // A row that is marked or past its expiry skips the checks and is replaced,
                // whoever owned it.
                if (existing.live) {
                    // For cross-session rows the session ids are ignored, so one agent storing
                    // from session A and then from B matches. Otherwise the sessions must be equal
                    // too, and the two kinds never match each other.
                    const bool same_owner = existing.agent_id == m.agent_id && existing.cross_session == m.cross_session &&
                                            (m.cross_session || same_session(existing.session_id, m.session_id));
                    if (!same_owner) return InsertOutcome::Collision;
                    auto opened = (*engine)->decrypt(as_bytes(existing.sealed));
                    // A row that can't be decrypted counts as holding a different original, so it
                    // is kept and the insert ends in a collision.
                    const bool same_original = opened && as_chars(*opened) == m.original;
                    if (opened) security::wipe(opened->data(), opened->size());
                    if (!same_original) return InsertOutcome::Collision;
                }
            }
            (*find)->reset();
            // Ends the read before the same row is replaced. REPLACE writes a whole new row, so
            // reveal_count starts again at 0, last_reveal_at is cleared and both times are new,
            // even when the original is unchanged.
            auto put = c.statement(
                "INSERT OR REPLACE INTO redaction_mappings (token, original_enc, category, rule_id, agent_id, session_id, "
                "restore_scope, cross_session, created_at, expires_at, reveal_count, last_reveal_at, expired_marker) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 0, NULL, 0)");
            if (!put) return std::unexpected(sql_error(put.error()));
            (*put)->bind(1, m.token).bind_blob(2, as_chars(*sealed)).bind(3, m.category).bind(4, m.rule_id);
            (*put)->bind(5, m.agent_id).bind(6, m.session_id).bind(7, scope_json).bind(8, m.cross_session ? 1 : 0);
            (*put)->bind(9, now).bind(10, expiry(now, m.ttl_hours));
            if (auto r = (*put)->run(); !r) return std::unexpected(sql_error(r.error()));
            return InsertOutcome::Stored;
        };
        return c.transaction(work, sql_error);
    });
}

// Copies the row out first, then decides outside the database call. An expired entry comes back
// with its metadata and expired set, but without its original.
std::expected<std::optional<VaultEntry>, RedactionError> VaultStore::lookup_mapping(
    std::string_view token, std::string_view agent_id, std::optional<std::string_view> session_id) {
    VaultEntry entry;
    std::string sealed;
    std::string scope_json;
    std::int64_t marker = 0;
    auto found = store_->with([&](core::SqliteStore::Conn& c) -> std::expected<bool, RedactionError> {
        auto st = c.statement(
            "SELECT token, original_enc, category, rule_id, agent_id, session_id, restore_scope, cross_session, "
            "created_at, expires_at, reveal_count, last_reveal_at, expired_marker FROM redaction_mappings WHERE token = ?1");
        if (!st) return std::unexpected(sql_error(st.error()));
        (*st)->bind(1, token);
        auto row = (*st)->step();
        if (!row) return std::unexpected(sql_error(row.error()));
        if (!*row) return false;
        const auto& r = **st;
        entry.token = r.column_text(0);
        sealed = r.column_text(1);
        entry.category = r.column_text(2);
        entry.rule_id = r.column_text(3);
        entry.agent_id = r.column_text(4);
        entry.session_id = r.column_opt_text(5);
        scope_json = r.column_text(6);
        entry.cross_session = r.column_int(7) != 0;
        entry.created_at = r.column_int(8);
        entry.expires_at = r.column_int(9);
        entry.reveal_count = r.column_int(10);
        entry.last_reveal_at = r.column_opt_int(11);
        marker = r.column_int(12);
        return true;
    });
    if (!found) return std::unexpected(std::move(found.error()));
    // An unknown token, another agent's token and, on the next line, another session's token all
    // give the same empty result, so the caller can't tell them apart.
    if (!*found || entry.agent_id != agent_id) return std::nullopt;
    if (!entry.cross_session && !same_session(entry.session_id, session_id)) return std::nullopt;
    // Parsed before the expiry test, so expired entries carry their scope too, and a malformed
    // scope is an error for them as well.
    auto scope = redaction::RestoreScope::from_json(scope_json);
    if (!scope) return std::unexpected(std::move(scope.error()));
    entry.restore_scope = std::move(*scope);
    // An entry whose expiry equals the current second is already expired, the same boundary
    // insert_mapping and mark_expired use. Returning here means no key is loaded for it.
    if (marker == 1 || unix_now() >= entry.expires_at) {
        entry.expired = true;
        return entry;
    }
    auto engine = engine_for(agent_id);
    if (!engine) return std::unexpected(std::move(engine.error()));
    auto opened = (*engine)->decrypt(as_bytes(sealed));
    if (!opened) return std::unexpected(RedactionError::crypto(fmt::format("decrypt failed: {}", opened.error().detail())));
    std::string original(as_chars(*opened));
    security::wipe(opened->data(), opened->size());
    // The original is handed on as text, so bytes that are not valid UTF-8 are an error that gives
    // the offset of the first bad one.
    if (auto bad = core::utf8::first_invalid(original))
        return std::unexpected(RedactionError::crypto(fmt::format("invalid utf-8: invalid utf-8 sequence at byte {}", *bad)));
    entry.original = std::move(original);
    return entry;
}

// The increment happens inside the UPDATE, so no count read earlier can overwrite a newer one. A
// token without a row changes nothing and still succeeds.
std::expected<void, RedactionError> VaultStore::record_reveal(std::string_view token) {
    return store_->with([&](core::SqliteStore::Conn& c) -> std::expected<void, RedactionError> {
        auto st = c.statement(
            "UPDATE redaction_mappings SET reveal_count = reveal_count + 1, last_reveal_at = ?2 WHERE token = ?1");
        if (!st) return std::unexpected(sql_error(st.error()));
        if (auto r = (*st)->bind(1, token).bind(2, unix_now()).run(); !r) return std::unexpected(sql_error(r.error()));
        return {};
    });
}

// Returns how many rows were newly marked; rows marked earlier are left out by the condition, so
// an immediate second call does not count them again.
std::expected<std::uint64_t, RedactionError> VaultStore::mark_expired() {
    const auto now = unix_now();
    return store_->with([&](core::SqliteStore::Conn& c) -> std::expected<std::uint64_t, RedactionError> {
        auto st = c.statement(
            "UPDATE redaction_mappings SET expired_marker = 1 WHERE expired_marker = 0 AND expires_at <= ?1");
        if (!st) return std::unexpected(sql_error(st.error()));
        if (auto r = (*st)->bind(1, now).run(); !r) return std::unexpected(sql_error(r.error()));
        // SQLite keeps this count for the latest write on the connection, so it is read directly
        // after the run.
        return static_cast<std::uint64_t>(c.db().changes());
    });
}

// Deletes marked rows that expired at least this many days ago; 0 takes every marked row whose
// expiry has been reached.
std::expected<std::uint64_t, RedactionError> VaultStore::purge_expired(std::uint32_t days) {
    // The cast makes the product 64-bit: 30 days is 2,592,000 seconds, but in 32 bits anything
    // from 49,711 days up would wrap.
    const auto cutoff = unix_now() - static_cast<std::int64_t>(days) * 86'400;
    return store_->with([&](core::SqliteStore::Conn& c) -> std::expected<std::uint64_t, RedactionError> {
        auto st = c.statement("DELETE FROM redaction_mappings WHERE expired_marker = 1 AND expires_at <= ?1");
        if (!st) return std::unexpected(sql_error(st.error()));
        if (auto r = (*st)->bind(1, cutoff).run(); !r) return std::unexpected(sql_error(r.error()));
        return static_cast<std::uint64_t>(c.db().changes());
    });
}

std::expected<VaultStats, RedactionError> VaultStore::stats() {
    // Taken once, so every count that compares expiry uses the same moment.
    const auto now = unix_now();
    return store_->with([&](core::SqliteStore::Conn& c) -> std::expected<VaultStats, RedactionError> {
        VaultStats stats;
        auto count = [&](std::string_view sql, std::int64_t& out) -> std::expected<void, RedactionError> {
            auto st = c.statement(sql);
            if (!st) return std::unexpected(sql_error(st.error()));
            // The total has no placeholder, so the time is bound only for SQL that contains one.
            if (sql.find("?1") != std::string_view::npos) (*st)->bind(1, now);
            auto row = (*st)->step();
            if (!row) return std::unexpected(sql_error(row.error()));
            out = *row ? (*st)->column_int(0) : 0;
            return {};
        };
        if (auto r = count("SELECT COUNT(*) FROM redaction_mappings", stats.total); !r) return std::unexpected(r.error());
        // Also counts rows past their expiry that mark_expired has not reached yet, so the figure
        // doesn't depend on when that last ran.
        if (auto r = count("SELECT COUNT(*) FROM redaction_mappings WHERE expired_marker = 1 OR expires_at <= ?1",
                           stats.expired);
            !r)
            return std::unexpected(r.error());
        // With 10 rows of which 3 are expired, 7 are active. The per-category counts below include
        // expired rows, so they add up to the total and not to this number.
        stats.active = stats.total - stats.expired;
        auto st = c.statement("SELECT category, COUNT(*) FROM redaction_mappings GROUP BY category ORDER BY category");
        if (!st) return std::unexpected(sql_error(st.error()));
        auto rows = core::collect(
            **st, [](const core::Statement& r) { return std::pair{r.column_text(0), r.column_int(1)}; }, sql_error);
        if (!rows) return std::unexpected(std::move(rows.error()));
        stats.by_category = std::move(*rows);
        return stats;
    });
}

}  // namespace vellomar::redaction::vault
