/*
 * Stores bus events as rows in `events.db` and reads them back by id, so a reader needs only the
 * last id it saw to continue. Each operation runs its statement inside `store_->with` and turns a
 * database error into text with the failing step in front. A successful append also rings a
 * doorbell that exists once per process; rows written by another process don't ring it and are
 * found by polling. `append_bus_event` wraps open and append for callers that can't act on a
 * failure.
 */
#include "stores/event_bus_store.hpp"

#include "core/log.hpp"
#include "core/sqlite_store.hpp"
#include "stores/sql_errors.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace vellomar::stores {

namespace {

constexpr std::string_view EVENTS_TARGET = "vellomar_gateway::events_store";

// AUTOINCREMENT keeps SQLite from reusing an id after its row is deleted. Without it, pruning the
// newest rows could let a later event take an id at or below a reader's `last_id`, and that reader
// would skip it.
constexpr std::string_view EVENT_TABLES = R"sql(
CREATE TABLE IF NOT EXISTS events (
    id      INTEGER PRIMARY KEY AUTOINCREMENT,
    event   TEXT NOT NULL,
    payload TEXT NOT NULL,
    ts      TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_events_id ON events(id);
CREATE INDEX IF NOT EXISTS idx_events_ts ON events(ts);
)sql";

constexpr core::Schema EVENT_SCHEMA{EVENT_TABLES};

using EventConn = core::SqliteStore::Conn;

// The returned callable keeps only a view of the prefix, so the prefix must outlive it; the
// callers here pass literals.
auto bus_error(std::string_view prefix) {
    return [prefix](const core::SqliteError& e) { return fmt::format("{}: {}", prefix, e.message); };
}

}  // namespace

EventBusStore::EventBusStore(std::unique_ptr<core::SqliteStore> store) : store_(std::move(store)) {}
EventBusStore::~EventBusStore() = default;

BoardResult<std::shared_ptr<EventBusStore>> EventBusStore::open(const std::filesystem::path& home) {
    auto path = home / "events.db";
    auto db = core::SqliteStore::open_db(path, EVENT_SCHEMA);
    if (!db) {
        auto prefix = db.error().op == core::SqliteOp::Open ? "open event bus" : "init event bus schema";
        return std::unexpected(fmt::format("{}: {}", prefix, db.error().message));
    }
    log::emit(log::Level::Info, EVENTS_TARGET, "EventBusStore initialized", {{"db_path", path.string()}});
    return std::shared_ptr<EventBusStore>(new EventBusStore(std::make_unique<core::SqliteStore>(std::move(*db))));
}

const core::Doorbell& event_bus_doorbell() {
    static const core::Doorbell bell;
    return bell;
}

BoardResult<void> EventBusStore::append(std::string_view event, std::string_view payload) {
    auto done = store_->with([&](EventConn& c) -> BoardResult<void> {
        auto st = c.statement("INSERT INTO events (event, payload, ts) VALUES (?1, ?2, ?3)");
        if (!st) return std::unexpected(bus_error("append event")(st.error()));
        (*st)->bind_all(event, payload, board_now());
        return with_prefix("append event", (*st)->run());
    });
    // Rung after the insert has succeeded, so a woken reader finds the row; a failed append wakes
    // nobody.
    if (done) event_bus_doorbell().ring();
    return done;
}

BoardResult<std::vector<EventRow>> EventBusStore::fetch_since(std::int64_t last_id, std::int64_t limit) {
    return store_->with([&](EventConn& c) -> BoardResult<std::vector<EventRow>> {
        // With ids 5 to 10 stored, `last_id` 7 and `limit` 2 give 8 and 9; passing 9 next gives
        // 10. The ascending order makes the last row's id the next `last_id`.
        auto st = c.statement("SELECT id, event, payload, ts FROM events WHERE id > ?1 ORDER BY id ASC LIMIT ?2");
        if (!st) return std::unexpected(bus_error("prepare fetch_since")(st.error()));
        (*st)->bind(1, last_id).bind(2, limit);
        return core::collect(
            **st,
            [](const core::Statement& r) {
                return EventRow{r.column_int(0), r.column_text(1), r.column_text(2), r.column_text(3)};
            },
            bus_error("collect events"));
    });
}

BoardResult<std::int64_t> EventBusStore::max_id() {
    return store_->with([&](EventConn& c) -> BoardResult<std::int64_t> {
        auto st = c.statement("SELECT COALESCE(MAX(id), 0) FROM events");
        if (!st) return std::unexpected(bus_error("max_id")(st.error()));
        auto more = (*st)->step();
        if (!more) return std::unexpected(bus_error("max_id")(more.error()));
        return *more ? (*st)->column_int(0) : 0;
    });
}

BoardResult<std::int64_t> EventBusStore::prune_before(std::string_view cutoff) {
    return store_->with([&](EventConn& c) -> BoardResult<std::int64_t> {
        // `ts` is compared as text, so the cut-off must have the format `board_now()` writes for
        // the comparison to follow time.
        auto st = c.statement("DELETE FROM events WHERE ts < ?1");
        if (!st) return std::unexpected(bus_error("prune events")(st.error()));
        (*st)->bind(1, cutoff);
        if (auto ran = (*st)->run(); !ran) return std::unexpected(bus_error("prune events")(ran.error()));
        // Read in the same `with` call as the DELETE, because the count belongs to the
        // connection's latest change.
        return static_cast<std::int64_t>(c.db().changes());
    });
}

void append_bus_event(const std::filesystem::path& home, std::string_view event, const nlohmann::json& payload) {
    auto store = EventBusStore::open(home);
    if (!store) {
        log::emit(log::Level::Warn, EVENTS_TARGET, "open events.db", {{"error", store.error()}});
        return;
    }
    // The `replace` handler puts U+FFFD in place of invalid UTF-8, where the default one would
    // throw out of this function.
    if (auto done = (*store)->append(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)); !done) {
        log::emit(log::Level::Warn, EVENTS_TARGET, "append events.db", {{"error", done.error()}, {"event", std::string(event)}});
    }
}

}  // namespace vellomar::stores
