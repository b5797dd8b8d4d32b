/*
 * Keeps a trust score from 0 to 1 for each pair of wiki page and agent in SQLite, with a history
 * row for each change. Automatic signals come in through upsert_signal, which applies a daily
 * limit, a per-conversation budget and the archive and recovery thresholds, while manual_set
 * overrides the score directly. Both read the old row and write the new one in a single
 * transaction, and the list, lookup and history queries read the same tables. The writing handle
 * must take a lock file before it opens the database, whereas a reader takes no lock and sets its
 * connection to query-only. TrustStoreSlot shares one open store among callers behind a mutex.
 */
#include "memory/wiki/trust_store.hpp"

#include "core/log.hpp"
#include "core/utf8.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vellomar::memory::wiki {

namespace {

constexpr std::string_view TRUST_STORE_TARGET = "vellomar_memory::trust_store";

// IF NOT EXISTS leaves a table that is already there untouched, so a new column has to be added
// here for new files and in MIGRATIONS for existing ones, as last_correction_at and archive_due_at
// are. The primary keys are also the conflict targets of the upserts below; changing a key means
// changing the matching ON CONFLICT clause.
constexpr std::string_view TABLES = R"sql(
CREATE TABLE IF NOT EXISTS wiki_trust_state (
    page_path TEXT NOT NULL,
    agent_id TEXT NOT NULL,
    trust REAL NOT NULL DEFAULT 0.5,
    citation_count INTEGER NOT NULL DEFAULT 0,
    error_signal_count INTEGER NOT NULL DEFAULT 0,
    success_signal_count INTEGER NOT NULL DEFAULT 0,
    last_signal_at TEXT,
    last_verified TEXT,
    do_not_inject INTEGER NOT NULL DEFAULT 0,
    locked INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    last_correction_at TEXT,
    archive_due_at TEXT,
    PRIMARY KEY (page_path, agent_id)
);
CREATE TABLE IF NOT EXISTS wiki_trust_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ts TEXT NOT NULL DEFAULT (datetime('now')),
    page_path TEXT NOT NULL,
    agent_id TEXT NOT NULL,
    old_trust REAL NOT NULL,
    new_trust REAL NOT NULL,
    applied_delta REAL NOT NULL,
    trigger TEXT NOT NULL,
    conversation_id TEXT,
    composite_error REAL,
    signal_kind TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS wiki_trust_rate (
    page_path TEXT NOT NULL,
    agent_id TEXT NOT NULL,
    day TEXT NOT NULL,
    signal_count INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (page_path, agent_id, day)
);
CREATE TABLE IF NOT EXISTS wiki_trust_conv_cap (
    cap_budget_id TEXT NOT NULL,
    page_path TEXT NOT NULL,
    agent_id TEXT NOT NULL,
    accumulated REAL NOT NULL DEFAULT 0.0,
    PRIMARY KEY (cap_budget_id, page_path, agent_id)
);
CREATE TABLE IF NOT EXISTS wiki_trust_meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql";

// The (agent_id, trust) index fits list_low_trust, which fixes the agent and takes a range of
// trust in rising order. The (page_path, agent_id, ts DESC) index fits history, which fixes both
// names and wants the newest first. The archived index is partial: SQLite can use it just for
// queries whose WHERE clause implies do_not_inject = 1.
constexpr std::string_view INDEXES = R"sql(
CREATE INDEX IF NOT EXISTS idx_wiki_trust_agent ON wiki_trust_state(agent_id);
CREATE INDEX IF NOT EXISTS idx_wiki_trust_agent_trust ON wiki_trust_state(agent_id, trust);
CREATE INDEX IF NOT EXISTS idx_wiki_trust_archived ON wiki_trust_state(agent_id) WHERE do_not_inject = 1;
CREATE INDEX IF NOT EXISTS idx_wiki_trust_history_page ON wiki_trust_history(page_path, agent_id, ts DESC);
CREATE INDEX IF NOT EXISTS idx_wiki_trust_history_ts ON wiki_trust_history(ts);
CREATE INDEX IF NOT EXISTS idx_wiki_trust_history_agent_kind_ts ON wiki_trust_history(agent_id, signal_kind, ts);
)sql";

// Older files could hold negative budget sums; made absolute once, then marked done.
core::SqliteResult<void> conv_cap_abs(core::Db& db) {
    // The budget check computes cap minus accumulated, so a negative sum would enlarge the budget:
    // with a cap of 0.3, a stored -0.2 would leave 0.5 to spend. The meta row marks the conversion
    // as done, and later runs return early.
    auto st = db.prepare("SELECT value FROM wiki_trust_meta WHERE key = 'conv_cap_abs_migration_done'");
    if (st) {
        auto row = st->step();
        if (row && *row && st->column_text(0) == "1") return {};
    }
    (void)db.exec("UPDATE wiki_trust_conv_cap SET accumulated = ABS(accumulated) WHERE accumulated < 0");
    (void)db.exec("INSERT OR REPLACE INTO wiki_trust_meta(key, value) VALUES('conv_cap_abs_migration_done', '1')");
    return {};
}

// Older files named the budget column after the conversation.
core::SqliteResult<void> conv_cap_rename(core::Db& db) {
    // A table created from TABLES already has cap_budget_id, so the column check makes this a
    // no-op on new files and on files renamed before. Renaming in place keeps the stored sums.
    if (db.has_column("wiki_trust_conv_cap", "conversation_id"))
        (void)db.exec("ALTER TABLE wiki_trust_conv_cap RENAME COLUMN conversation_id TO cap_budget_id");
    return {};
}

// The first two entries name a table and a column, the last two carry a function and a label
// instead. Both functions can run again on a file they have already handled, since one looks for
// its meta row and the other for the old column name.
constexpr core::Migration MIGRATIONS[] = {
    {"wiki_trust_state", "last_correction_at TEXT"},
    {"wiki_trust_state", "archive_due_at TEXT"},
    {"", "", conv_cap_abs, "conv_cap abs"},
    {"", "", conv_cap_rename, "conv_cap rename"},
};

constexpr core::Schema SCHEMA{TABLES, MIGRATIONS, INDEXES};

// row_to_snapshot reads these columns by position, 0 to 10, so a change of order here must be made
// there too. The trailing space lets callers append their WHERE clause directly.
constexpr std::string_view STATE_COLUMNS =
    "SELECT page_path, agent_id, trust, citation_count, error_signal_count, success_signal_count, last_signal_at, "
    "last_verified, do_not_inject, locked, updated_at FROM wiki_trust_state ";

// The step label goes in front of the SQLite message, so it is what tells a caller which statement
// of a longer operation failed.
Error trust_error(std::string_view step, const core::SqliteError& e) { return Error::memory(fmt::format("{}: {}", step, e.message)); }

// SQLite integers are signed 64-bit, so a plain cast could wrap. Clamping first turns -1 into 0
// and anything above 4294967295 into that maximum.
std::uint32_t to_count(std::int64_t v) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, std::numeric_limits<std::uint32_t>::max()));
}

// Expects a row selected with STATE_COLUMNS. A row without a page or agent gives nullopt and a
// warning, so one bad row is skipped and the rest of the query still succeeds.
std::optional<WikiTrustSnapshot> row_to_snapshot(const core::Statement& st) {
    if (st.is_null(0) || st.is_null(1)) {
        log::warn(TRUST_STORE_TARGET, "skip trust row: {}", "NULL in a required column");
        return std::nullopt;
    }
    WikiTrustSnapshot s;
    s.page_path = st.column_text(0);
    s.agent_id = st.column_text(1);
    s.trust = static_cast<float>(st.column_double(2));
    s.citation_count = to_count(st.column_int(3));
    s.error_signal_count = to_count(st.column_int(4));
    s.success_signal_count = to_count(st.column_int(5));
    // The two optional times stay empty both when the column is NULL and when its text does not
    // parse.
    if (auto t = st.column_opt_text(6)) s.last_signal_at = parse_sqlite_dt(*t);
    if (auto t = st.column_opt_text(7)) s.last_verified = parse_sqlite_dt(*t);
    s.do_not_inject = st.column_int(8) != 0;
    s.locked = st.column_int(9) != 0;
    // updated_at is not optional in the snapshot, so text that does not parse is replaced by the
    // current time.
    s.updated_at = parse_sqlite_dt(st.column_text(10)).value_or(core::now_utc());
    return s;
}


}  // namespace

// Accepts two forms: RFC 3339 text longer than 19 characters, and SQLite's 19-character form with
// a space between date and time. Other text gives nullopt, including a 19-character value with a T
// in the middle, because it names no zone.
std::optional<core::Timestamp> parse_sqlite_dt(std::string_view text) {
    if (text.size() > 19) {
        if (auto t = core::parse_rfc3339(text)) return t;
    }
    // "%Y-%m-%d %H:%M:%S", read as UTC by appending the zone parse_rfc3339 needs.
    if (text.size() == 19 && text[10] == ' ') return core::parse_rfc3339(fmt::format("{}Z", text));
    return std::nullopt;
}

// Starts from the defaults and overrides them with keys found under wiki.trust_feedback; if either
// table is absent, the defaults are returned unchanged. A key of the wrong kind is ignored without
// an error, and a value outside its range is clamped.
TrustStoreConfig TrustStoreConfig::from_toml(const core::tree::Node& root) {
    TrustStoreConfig c;
    auto find = [](const core::tree::Node& table, std::string_view key) -> const core::tree::Node* {
        if (table.kind != core::tree::Node::Kind::Table) return nullptr;
        // The entries are searched in order, so the first one with a matching key wins.
        for (const auto& e : table.entries)
            if (e.key == key) return &e.value;
        return nullptr;
    };
    const auto* wiki = find(root, "wiki");
    const auto* tf = wiki ? find(*wiki, "trust_feedback") : nullptr;
    if (!tf || tf->kind != core::tree::Node::Kind::Table) return c;
    auto real = [&](std::string_view key, double& out) {
        // The kind must be Float: a value written as 1 is an Integer and leaves the default in
        // place, while 1.0 is taken. A value of 1.7 becomes 1.0.
        if (const auto* v = find(*tf, key); v && v->kind == core::tree::Node::Kind::Float) out = std::clamp(v->floating, 0.0, 1.0);
    };
    auto integer = [&](std::string_view key, std::int64_t& out, std::int64_t lo, std::int64_t hi) {
        if (const auto* v = find(*tf, key); v && v->kind == core::tree::Node::Kind::Integer) out = std::clamp(v->integer, lo, hi);
    };
    real("per_conversation_cap", c.per_conversation_cap);
    real("archive_threshold", c.archive_threshold);
    real("recovery_threshold", c.recovery_threshold);
    real("default_trust", c.default_trust);
    // The lower bound of 0 is a meaningful setting: upsert_signal then skips both the daily check
    // and the daily counter.
    integer("daily_signal_limit", c.daily_signal_limit, 0, 1'000'000);
    real("verified_fact_negative_resistance", c.verified_fact_negative_resistance);
    integer("max_active_conversations", c.max_active_conversations, 16, 1'000'000);
    // Recovery must not lie below archiving. With archive 0.4 and recovery 0.3, a page archived at
    // 0.35 could recover at 0.35 on its next signal and be archived again on the one after.
    // Raising recovery to 0.4 prevents this flipping.
    if (c.archive_threshold > c.recovery_threshold) c.recovery_threshold = c.archive_threshold;
    return c;
}

// Takes ownership of lock_fd, which the destructor closes; -1 means that no lock is held. An empty
// clock is replaced by core::now_utc, so clock_ can be called without a check.
WikiTrustStore::WikiTrustStore(core::Db db, TrustStoreConfig config, int lock_fd, Clock clock)
    : core::SqliteStore(std::move(db)), config_(config), lock_fd_(lock_fd), clock_(clock ? std::move(clock) : Clock(core::now_utc)) {}

WikiTrustStore::~WikiTrustStore() {
    // Closing the descriptor gives up the lock taken in open_with_config, after which another
    // writer can open the same database.
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::string WikiTrustStore::now_text() const {
    // Flooring to whole seconds fixes the layout as YYYY-MM-DDTHH:MM:SSZ, with the T at index 10
    // and the Z last. The two edits below rely on those positions and leave the 19-character form
    // that parse_sqlite_dt reads back.
    auto text = core::to_rfc3339(std::chrono::floor<std::chrono::seconds>(clock_()), core::SecondsFormat::Secs, true);
    // SQLite's own datetime('now') form, so stored times compare as text with the column defaults.
    text[10] = ' ';
    text.pop_back();
    return text;
}

// Opens the store for writing. The lock is taken before the database is opened, so a second writer
// fails before it can touch the schema. Each failure after the lock file is opened must close fd,
// since the store takes it over only at the final make_shared.
Result<std::shared_ptr<WikiTrustStore>> WikiTrustStore::open_with_config(const std::filesystem::path& db_path, TrustStoreConfig config,
                                                                        Clock clock) {
    std::error_code ec;
    if (db_path.has_parent_path()) {
        std::filesystem::create_directories(db_path.parent_path(), ec);
        if (ec) return fail(Error::memory(fmt::format("create trust db dir: {}", ec.message())));
    }
    // The suffix is appended to the whole name, so trust.db is guarded by trust.db.lock beside it.
    // The file is only a handle for the lock: its existence does not mean that the lock is held.
    auto lock_path = db_path;
    lock_path += ".lock";
    // O_CLOEXEC keeps the descriptor out of programs this process starts; an inherited copy would
    // hold the lock after the store had closed its own.
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail(Error::memory(fmt::format("open trust db lock file {}: {}", lock_path.string(), std::strerror(errno))));
    // LOCK_NB makes a second opener fail at once instead of waiting. The lock belongs to this open
    // of the file, so a second open_with_config on the same path within one process is refused as
    // well.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // errno is saved first because close may overwrite it before the message is built.
        const int err = errno;
        ::close(fd);
        return fail(Error::memory(fmt::format("wiki_trust.db is held by another process (lock file {}): {}. Make sure only one vellomar "
                                              "gateway runs against this home_dir.",
                                              lock_path.string(), std::strerror(err))));
    }
    auto db = core::Db::open(db_path);
    if (!db) {
        ::close(fd);
        return fail(Error::memory(fmt::format("open trust db {}: {}", db_path.string(), db.error().message)));
    }
    // SQLite keeps this setting per connection, not in the file, so it has to be set at each open.
    if (auto r = db->exec("PRAGMA synchronous=NORMAL"); !r) {
        ::close(fd);
        return fail(trust_error("synchronous", r.error()));
    }
    if (auto r = core::apply_schema(*db, SCHEMA); !r) {
        ::close(fd);
        return fail(trust_error("trust db schema", r.error()));
    }
    return std::make_shared<WikiTrustStore>(std::move(*db), config, fd, std::move(clock));
}

// Opens an existing database without taking the lock, so it can run beside the writer. It applies
// no schema, which means a writer must have set up the tables before. Calls that write through
// this handle, such as manual_set, come back as errors.
Result<std::shared_ptr<WikiTrustStore>> WikiTrustStore::open_reader(const std::filesystem::path& db_path) {
    std::error_code ec;
    // Checked first because opening a database can create a missing file, which a reader must not
    // do. When ec is clear, the path is missing or is not a regular file.
    if (!std::filesystem::is_regular_file(db_path, ec))
        return fail(Error::memory(fmt::format("open trust db {}: {}", db_path.string(), ec ? ec.message() : "no such file")));
    auto db = core::Db::open(db_path);
    if (!db) return fail(Error::memory(fmt::format("open trust db {}: {}", db_path.string(), db.error().message)));
    // The writer owns the schema and every row; this handle must never change the file.
    if (auto r = db->exec("PRAGMA query_only=ON"); !r) return fail(trust_error("query_only", r.error()));
    return std::make_shared<WikiTrustStore>(std::move(*db), TrustStoreConfig{}, -1, Clock{});
}

// Applies one automatic signal and reports whether it was applied, skipped or dropped. The checks
// run in the order neutral, daily limit, lock, conversation budget, and each returns before the
// first write, so a refused signal changes no row and uses up no allowance.
Result<UpsertResult> WikiTrustStore::upsert_signal(std::string_view page, std::string_view agent, TrustSignal signal,
                                                   std::optional<std::string_view> budget, std::optional<double> composite_error) {
    if (signal.kind == TrustSignal::Kind::Neutral) return UpsertResult{UpsertResult::Kind::SkippedNeutral, std::nullopt};
    const auto& S = config_;
    const auto now = now_text();
    const auto day = core::utc_date(clock_());
    return with([&](Conn& c) -> Result<UpsertResult> {
        auto body = [&]() -> Result<UpsertResult> {
            if (S.daily_signal_limit > 0) {
                std::int64_t count = 0;
                if (auto st = c.statement("SELECT COALESCE(signal_count, 0) FROM wiki_trust_rate WHERE page_path = ?1 AND agent_id = ?2 AND day = ?3")) {
                    (*st)->bind_all(page, agent, day);
                    if (auto row = (*st)->step(); row && *row) count = (*st)->column_int(0);
                }
                // The count covers signals applied earlier that day, and no row means 0. With a
                // limit of 3, the third signal sees 2 and passes, while the fourth sees 3 and is
                // dropped.
                if (count >= S.daily_signal_limit) {
                    log::emit(log::Level::Debug, TRUST_STORE_TARGET, "trust signal dropped — daily rate limit exceeded",
                              {{"page", std::string(page)}, {"agent", std::string(agent)}, {"day", day}, {"count", std::to_string(count)},
                               {"limit", std::to_string(S.daily_signal_limit)}});
                    return UpsertResult{UpsertResult::Kind::DroppedDailyLimit, std::nullopt};
                }
            }
            auto read = c.statement(
                "SELECT trust, citation_count, error_signal_count, success_signal_count, do_not_inject, locked FROM wiki_trust_state "
                "WHERE page_path = ?1 AND agent_id = ?2");
            if (!read) return fail(trust_error("trust read for upsert", read.error()));
            (*read)->bind_all(page, agent);
            auto row = (*read)->step();
            if (!row) return fail(trust_error("trust read for upsert", row.error()));
            // These values stand if the pair has no row yet, so the first signal moves the score
            // away from default_trust and the upsert below creates the row.
            float old_trust = static_cast<float>(S.default_trust);
            std::uint32_t citations = 0, errors = 0, successes = 0;
            bool dni = false, locked = false;
            if (*row) {
                old_trust = static_cast<float>((*read)->column_double(0));
                citations = to_count((*read)->column_int(1));
                errors = to_count((*read)->column_int(2));
                successes = to_count((*read)->column_int(3));
                dni = (*read)->column_int(4) != 0;
                locked = (*read)->column_int(5) != 0;
            }
            if (locked) return UpsertResult{UpsertResult::Kind::SkippedLocked, std::nullopt};
            // The sign comes from the kind, so delta is meant as a magnitude: a negative signal of
            // 0.1 becomes -0.1.
            float delta = signal.kind == TrustSignal::Kind::Positive ? signal.delta : -signal.delta;
            if (budget) {
                double acc = 0;
                if (auto st = c.statement("SELECT accumulated FROM wiki_trust_conv_cap WHERE cap_budget_id = ?1 AND page_path = ?2 AND agent_id = ?3")) {
                    (*st)->bind_all(*budget, page, agent);
                    if (auto r = (*st)->step(); r && *r) acc = (*st)->column_double(0);
                }
                // With a cap of 0.3 and 0.25 already spent, 0.05 remains. The max keeps the result
                // at 0 when the stored sum is above the cap, for example after the cap was
                // lowered.
                const auto remaining = static_cast<float>(std::max(S.per_conversation_cap - acc, 0.0));
                if (remaining == 0.0F) {
                    log::emit(log::Level::Debug, TRUST_STORE_TARGET, "per-conversation cap exhausted — signal dropped",
                              {{"page", std::string(page)}, {"conv", std::string(*budget)}});
                    return UpsertResult{UpsertResult::Kind::DroppedConvCap, std::nullopt};
                }
                // A signal larger than what remains is shortened, not dropped, and copysign keeps
                // its direction: with 0.05 left, -0.1 becomes -0.05.
                if (std::fabs(delta) > remaining) delta = std::copysign(remaining, delta);
            }
            // Gains count half as much again while trust is below 0.3, so low pages climb faster:
            // at 0.2, a gain of 0.1 becomes 0.15 and gives 0.35. This comes after the budget trim,
            // and the raised amount is what history and the budget record. Losses are not scaled.
            if (delta > 0 && old_trust < 0.3F) delta *= 1.5F;
            if (signal.kind == TrustSignal::Kind::Positive) ++successes;
            else ++errors;
            const float new_trust = std::min(1.0F, std::max(0.0F, old_trust + delta));
            bool became_archived = false, became_recovered = false;
            // Two thresholds give the flag some inertia. With archive 0.2 and recovery 0.4, a page
            // falling to 0.15 is archived, stays so at 0.3, and is released at 0.4. The became_
            // values are set only on the signal that flips the flag.
            if (dni) {
                if (new_trust >= static_cast<float>(S.recovery_threshold)) {
                    dni = false;
                    became_recovered = true;
                }
            } else if (new_trust < static_cast<float>(S.archive_threshold)) {
                dni = true;
                became_archived = true;
            }
            // For an existing row the update leaves citation_count, locked and last_verified
            // alone, as signals do not own them. ?7 fills both last_signal_at and updated_at, so
            // the two are equal after each signal.
            auto up = c.statement(
                "INSERT INTO wiki_trust_state (page_path, agent_id, trust, citation_count, error_signal_count, success_signal_count, "
                "last_signal_at, do_not_inject, locked, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 0, ?7) "
                "ON CONFLICT(page_path, agent_id) DO UPDATE SET trust = excluded.trust, error_signal_count = excluded.error_signal_count, "
                "success_signal_count = excluded.success_signal_count, do_not_inject = excluded.do_not_inject, "
                "last_signal_at = excluded.last_signal_at, updated_at = excluded.updated_at");
            if (!up) return fail(trust_error("trust upsert", up.error()));
            (*up)->bind_all(page, agent, static_cast<double>(new_trust), citations, errors, successes, now, dni);
            if (auto r = (*up)->run(); !r) return fail(trust_error("trust upsert", r.error()));
            // Reached only for a signal that is being applied. The first one of the day inserts a
            // row with 1, later ones add to it.
            if (S.daily_signal_limit > 0) {
                auto rate = c.statement(
                    "INSERT INTO wiki_trust_rate (page_path, agent_id, day, signal_count) VALUES (?1, ?2, ?3, 1) "
                    "ON CONFLICT(page_path, agent_id, day) DO UPDATE SET signal_count = signal_count + 1");
                if (!rate) return fail(trust_error("rate counter", rate.error()));
                (*rate)->bind_all(page, agent, day);
                if (auto r = (*rate)->run(); !r) return fail(trust_error("rate counter", r.error()));
            }
            // The conversation_id column receives the budget key, or NULL without one.
            // applied_delta is taken after trimming and scaling but before the score is clamped:
            // 0.95 with a gain of 0.1 is stored as new_trust 1.0 and applied_delta 0.1.
            auto hist = c.statement(
                "INSERT INTO wiki_trust_history (ts, page_path, agent_id, old_trust, new_trust, applied_delta, trigger, conversation_id, "
                "composite_error, signal_kind) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'prediction_error', ?7, ?8, ?9)");
            if (!hist) return fail(trust_error("trust history insert", hist.error()));
            (*hist)->bind_all(now, page, agent, static_cast<double>(old_trust), static_cast<double>(new_trust), static_cast<double>(delta));
            (*hist)->bind(7, budget ? std::optional<std::string>(std::string(*budget)) : std::nullopt);
            (*hist)->bind(8, composite_error);
            (*hist)->bind(9, signal.kind == TrustSignal::Kind::Positive ? "positive" : "negative");
            if (auto r = (*hist)->run(); !r) return fail(trust_error("trust history insert", r.error()));
            if (budget) {
                // The magnitude is added, so gains and losses both use up the budget instead of
                // cancelling out: +0.1 followed by -0.1 spends 0.2.
                auto cap = c.statement(
                    "INSERT INTO wiki_trust_conv_cap (cap_budget_id, page_path, agent_id, accumulated) VALUES (?1, ?2, ?3, ?4) "
                    "ON CONFLICT(cap_budget_id, page_path, agent_id) DO UPDATE SET accumulated = accumulated + excluded.accumulated");
                if (!cap) return fail(trust_error("trust conv cap", cap.error()));
                (*cap)->bind_all(*budget, page, agent, std::max(static_cast<double>(std::fabs(delta)), 0.0));
                if (auto r = (*cap)->run(); !r) return fail(trust_error("trust conv cap", r.error()));
            }
            TrustUpdate u{std::string(page), std::string(agent), old_trust, new_trust, delta, citations, errors, successes,
                          false, became_archived, became_recovered};
            return UpsertResult{UpsertResult::Kind::Applied, std::move(u)};
        };
        // The mapper labels errors from the transaction itself, with begin apart from the rest;
        // errors inside the body already carry their own step label.
        return c.transaction(body, [](const core::SqliteError& e) {
            return trust_error(e.op == core::SqliteOp::Begin ? "trust txn begin" : "trust txn commit", e);
        });
    });
}

// A missing key is a success holding an empty optional, so callers can tell it from a failed read.
Result<std::optional<std::string>> WikiTrustStore::meta_get(std::string_view key) {
    return with([&](Conn& c) -> Result<std::optional<std::string>> {
        auto st = c.statement("SELECT value FROM wiki_trust_meta WHERE key = ?1");
        if (!st) return fail(trust_error("meta_get", st.error()));
        (*st)->bind(1, key);
        auto row = (*st)->step();
        if (!row) return fail(trust_error("meta_get", row.error()));
        if (!*row) return std::optional<std::string>();
        return std::optional<std::string>((*st)->column_text(0));
    });
}

// Inserts the key or replaces its value and time. The key conv_cap_abs_migration_done lives in the
// same table and must not be reused, because conv_cap_abs relies on it.
Result<void> WikiTrustStore::meta_set(std::string_view key, std::string_view value) {
    const auto now = now_text();
    return with([&](Conn& c) -> Result<void> {
        auto st = c.statement(
            "INSERT INTO wiki_trust_meta(key, value, updated_at) VALUES(?1, ?2, ?3) "
            "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at");
        if (!st) return fail(trust_error("meta_set", st.error()));
        (*st)->bind_all(key, value, now);
        if (auto r = (*st)->run(); !r) return fail(trust_error("meta_set", r.error()));
        return {};
    });
}

// Returns the agent's pages with trust at or below max_trust, lowest first, and the more cited
// page first on a tie. The limit is applied by SQL before unusable rows are skipped, so the result
// can be shorter than the limit even if more rows match.
Result<std::vector<WikiTrustSnapshot>> WikiTrustStore::list_low_trust(std::string_view agent, std::size_t limit, float max_trust) {
    return with([&](Conn& c) -> Result<std::vector<WikiTrustSnapshot>> {
        auto st = c.statement(std::string(STATE_COLUMNS) + "WHERE agent_id = ?1 AND trust <= ?2 ORDER BY trust ASC, citation_count DESC LIMIT ?3");
        if (!st) return fail(trust_error("trust list_low_trust", st.error()));
        (*st)->bind_all(agent, static_cast<double>(max_trust), core::to_sql_count(limit));
        std::vector<WikiTrustSnapshot> out;
        for (;;) {
            auto row = (*st)->step();
            if (!row) return fail(trust_error("trust list_low_trust query", row.error()));
            if (!*row) break;
            if (auto s = row_to_snapshot(**st)) out.push_back(std::move(*s));
        }
        return out;
    });
}

// Looks up many pages for one agent, keyed by page path. A path without a row is absent from the
// map, so callers supply their own fallback. Chunks are queried one after another, not in one
// transaction, and a write may land between them.
Result<std::unordered_map<std::string, WikiTrustSnapshot>> WikiTrustStore::get_many(std::string_view agent, std::span<const std::string> paths) {
    std::unordered_map<std::string, WikiTrustSnapshot> out;
    if (paths.empty()) return out;
    out.reserve(paths.size());
    // SQLite limits the number of bound parameters in a statement, so the paths are split: 2000 of
    // them run as 900, 900 and 200, each with one more parameter for the agent.
    constexpr std::size_t CHUNK = 900;
    for (std::size_t begin = 0; begin < paths.size(); begin += CHUNK) {
        const auto chunk = paths.subspan(begin, std::min(CHUNK, paths.size() - begin));
        std::string sql = std::string(STATE_COLUMNS) + "WHERE agent_id = ?1 AND page_path IN (";
        // A bare ? takes the number after the highest one used so far. As ?1 is the agent, the
        // paths get 2, 3 and so on, which is why the bind loop uses i + 2.
        for (std::size_t i = 0; i < chunk.size(); ++i) sql += i ? ",?" : "?";
        sql += ")";
        auto r = with([&](Conn& c) -> Result<void> {
            // The text varies with the chunk size; only the full-chunk statement is worth caching.
            auto st = c.db().prepare(sql);
            if (!st) return fail(trust_error("trust get_many prepare", st.error()));
            st->bind(1, agent);
            for (std::size_t i = 0; i < chunk.size(); ++i) st->bind(static_cast<int>(i) + 2, chunk[i]);
            for (;;) {
                auto row = st->step();
                if (!row) return fail(trust_error("trust get_many", row.error()));
                if (!*row) return {};
                if (auto s = row_to_snapshot(*st)) {
                    // The key is copied out first because the same call moves the snapshot that
                    // holds it.
                    auto key = s->page_path;
                    out.insert_or_assign(std::move(key), std::move(*s));
                }
            }
        });
        // One failing chunk fails the whole call, and results from earlier chunks are discarded.
        if (!r) return std::unexpected(std::move(r.error()));
    }
    return out;
}

// Returns the newest entries first, up to limit. A page without changes gives an empty list, not
// an error.
Result<std::vector<WikiTrustHistoryEntry>> WikiTrustStore::history(std::string_view agent, std::string_view page, std::size_t limit) {
    return with([&](Conn& c) -> Result<std::vector<WikiTrustHistoryEntry>> {
        auto st = c.statement(
            "SELECT ts, old_trust, new_trust, applied_delta, trigger, conversation_id, composite_error, signal_kind FROM wiki_trust_history "
            "WHERE agent_id = ?1 AND page_path = ?2 ORDER BY ts DESC LIMIT ?3");
        if (!st) return fail(trust_error("history prepare", st.error()));
        (*st)->bind_all(agent, page, core::to_sql_count(limit));
        std::vector<WikiTrustHistoryEntry> out;
        for (;;) {
            auto row = (*st)->step();
            if (!row) return fail(trust_error("history query", row.error()));
            if (!*row) break;
            const auto& s = **st;
            if (s.is_null(4) || s.is_null(7)) {
                log::warn(TRUST_STORE_TARGET, "skip history row: {}", "NULL in a required column");
                continue;
            }
            WikiTrustHistoryEntry e;
            // An unreadable time is replaced by the current time, so the entry is kept but its ts
            // is then not the recorded one.
            e.ts = parse_sqlite_dt(s.column_text(0)).value_or(core::now_utc());
            e.old_trust = static_cast<float>(s.column_double(1));
            e.new_trust = static_cast<float>(s.column_double(2));
            e.applied_delta = static_cast<float>(s.column_double(3));
            e.trigger = s.column_text(4);
            e.conversation_id = s.column_opt_text(5);
            e.composite_error = s.column_opt_double(6);
            e.signal_kind = s.column_text(7);
            out.push_back(std::move(e));
        }
        return out;
    });
}

// Sets the score directly, past the daily limit, the budget and the lock, and it is the call that
// sets or clears the lock. The thresholds are not applied either: setting 0.1 without
// do_not_inject leaves the archive flag as it was. The write also stamps last_verified.
Result<TrustUpdate> WikiTrustStore::manual_set(std::string_view page, std::string_view agent, float trust, bool locked,
                                               std::optional<bool> do_not_inject, std::optional<std::string_view> reason) {
    const auto now = now_text();
    std::string trigger = reason ? fmt::format("manual:{}", *reason) : std::string("manual");
    // The limit is in bytes, and floor_boundary moves the cut back to the start of a character so
    // that a multi-byte one is not split.
    if (trigger.size() > 600) trigger.resize(core::utf8::floor_boundary(trigger, 600));
    return with([&](Conn& c) -> Result<TrustUpdate> {
        auto body = [&]() -> Result<TrustUpdate> {
            auto read = c.statement(
                "SELECT trust, do_not_inject, citation_count, error_signal_count, success_signal_count FROM wiki_trust_state "
                "WHERE page_path = ?1 AND agent_id = ?2");
            if (!read) return fail(trust_error("trust manual_set read", read.error()));
            (*read)->bind_all(page, agent);
            auto row = (*read)->step();
            if (!row) return fail(trust_error("trust manual_set read", row.error()));
            TrustUpdate u;
            u.page_path = std::string(page);
            u.agent_id = std::string(agent);
            // Without a row, the change is measured from default_trust, the same starting point
            // that upsert_signal uses.
            u.old_trust = static_cast<float>(config_.default_trust);
            bool old_dni = false;
            if (*row) {
                u.old_trust = static_cast<float>((*read)->column_double(0));
                old_dni = (*read)->column_int(1) != 0;
                u.citation_count = to_count((*read)->column_int(2));
                u.error_signal_count = to_count((*read)->column_int(3));
                u.success_signal_count = to_count((*read)->column_int(4));
            }
            u.new_trust = std::clamp(trust, 0.0F, 1.0F);
            const bool new_dni = do_not_inject.value_or(old_dni);
            // The signal counts are not listed, so an existing row keeps its own and a new row
            // gets the column default of 0.
            auto up = c.statement(
                "INSERT INTO wiki_trust_state (page_path, agent_id, trust, do_not_inject, locked, last_verified, updated_at) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6) ON CONFLICT(page_path, agent_id) DO UPDATE SET trust = excluded.trust, "
                "do_not_inject = excluded.do_not_inject, locked = excluded.locked, last_verified = excluded.last_verified, "
                "updated_at = excluded.updated_at");
            if (!up) return fail(trust_error("trust manual_set upsert", up.error()));
            (*up)->bind_all(page, agent, static_cast<double>(u.new_trust), new_dni, locked, now);
            if (auto r = (*up)->run(); !r) return fail(trust_error("trust manual_set upsert", r.error()));
            // Taken after clamping, so it is the real change: going from 0.5 to a requested 1.4
            // stores 1.0 and a delta of 0.5.
            u.applied_delta = u.new_trust - u.old_trust;
            auto hist = c.statement(
                "INSERT INTO wiki_trust_history (ts, page_path, agent_id, old_trust, new_trust, applied_delta, trigger, conversation_id, "
                "composite_error, signal_kind) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL, NULL, 'manual_override')");
            if (!hist) return fail(trust_error("trust manual_set history", hist.error()));
            (*hist)->bind_all(now, page, agent, static_cast<double>(u.old_trust), static_cast<double>(u.new_trust),
                              static_cast<double>(u.applied_delta), trigger);
            if (auto r = (*hist)->run(); !r) return fail(trust_error("trust manual_set history", r.error()));
            u.locked = locked;
            // Both flags compare the state before and after, so writing the same do_not_inject
            // value again reports neither.
            u.became_archived = !old_dni && new_dni;
            u.became_recovered = old_dni && !new_dni;
            return u;
        };
        return c.transaction(body, [](const core::SqliteError& e) {
            return trust_error(e.op == core::SqliteOp::Begin ? "trust manual_set txn" : "trust manual_set commit", e);
        });
    });
}

// Returns a copy of the pointer, which may be null. The copy keeps the store alive for its holder
// even if set replaces it in the meantime.
std::shared_ptr<WikiTrustStore> TrustStoreSlot::get() const {
    std::lock_guard lock(mu_);
    return store_;
}

// Returns the stored instance if there is one, in which case db_path and config are ignored. The
// mutex is held during the whole open, since two callers opening at once would compete for the
// lock file and one would fail. After a failure the slot stays empty and a later call can try
// again.
Result<std::shared_ptr<WikiTrustStore>> TrustStoreSlot::open(const std::filesystem::path& db_path, TrustStoreConfig config) {
    std::lock_guard lock(mu_);
    if (store_) return store_;
    auto store = WikiTrustStore::open_with_config(db_path, config);
    if (!store) return store;
    store_ = *store;
    return store_;
}

// Passing null empties the slot, so the next open starts afresh. If a caller still holds an old
// store opened for writing, its file lock lives on, and opening the same path again fails until
// that last pointer is gone.
void TrustStoreSlot::set(std::shared_ptr<WikiTrustStore> store) {
    std::lock_guard lock(mu_);
    store_ = std::move(store);
}

}  // namespace vellomar::memory::wiki
