/*
 * Keeps rules and the record of their runs in one SQLite file, autopilot.db in the given home
 * directory. open puts the schema in place before it hands out a store; after that each operation
 * passes a lambda to the store's with, which supplies the connection. Work that needs several
 * statements runs inside a transaction, so a rule and its history change together. Failures come
 * back as text that starts with the name of the step that failed.
 */
#include "stores/autopilot_store.hpp"

#include "core/log.hpp"
#include "core/sqlite_store.hpp"
#include "stores/sql_errors.hpp"

#include <fmt/core.h>

#include <limits>
#include <vector>

namespace vellomar::stores {

namespace {

constexpr std::string_view AUTOPILOT_STORE_TARGET = "vellomar_gateway::autopilot_store";

// IF NOT EXISTS lets open run against an existing file, but it also means that an edited column
// definition here does not reach a table that already exists. No foreign key ties history to
// rules, so remove_rule deletes from both tables itself. rule_name is stored with each history
// row, which therefore keeps the name it was written with. Times are TEXT and sort as strings, so
// they need one format whose text order is also time order.
constexpr std::string_view AUTOPILOT_TABLES = R"sql(
CREATE TABLE IF NOT EXISTS autopilot_rules (
    id                TEXT PRIMARY KEY,
    name              TEXT NOT NULL,
    enabled           INTEGER NOT NULL DEFAULT 1,
    trigger_event     TEXT NOT NULL,
    conditions        TEXT NOT NULL DEFAULT '{}',
    action            TEXT NOT NULL DEFAULT '{}',
    created_at        TEXT NOT NULL,
    last_triggered_at TEXT,
    trigger_count     INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS autopilot_history (
    id           TEXT PRIMARY KEY,
    rule_id      TEXT NOT NULL,
    rule_name    TEXT NOT NULL,
    triggered_at TEXT NOT NULL,
    result       TEXT NOT NULL,
    details      TEXT
);
CREATE INDEX IF NOT EXISTS idx_ap_history_rule ON autopilot_history(rule_id);
CREATE INDEX IF NOT EXISTS idx_ap_history_ts ON autopilot_history(triggered_at DESC);
)sql";

constexpr core::Schema AUTOPILOT_SCHEMA{AUTOPILOT_TABLES};

// The order is a contract: row_to_rule reads by position, with enabled at 2 and trigger_count at
// 8, and insert_rule binds its values in the same sequence. Change all three together.
constexpr std::string_view RULE_COLUMNS =
    "id, name, enabled, trigger_event, conditions, action, created_at, last_triggered_at, trigger_count";
// append_history binds and list_history reads in this order.
constexpr std::string_view HISTORY_COLUMNS = "id, rule_id, rule_name, triggered_at, result, details";

using ApConn = core::SqliteStore::Conn;

// Builds a function that turns a SQLite error into "prefix: message". It captures the prefix as a
// view, so the characters must outlive the function; the callers here pass literals.
auto ap_error(std::string_view prefix) {
    return [prefix](const core::SqliteError& e) { return fmt::format("{}: {}", prefix, e.message); };
}

BoardResult<AutopilotRuleRow> row_to_rule(const core::Statement& r) {
    using Col = core::Statement::ColumnType;
    // A column declared INTEGER in SQLite can still hold text or NULL. Without this check,
    // SQLite's own conversion would read such a value as 0, turning a damaged row into a disabled
    // rule or a zero count.
    if (r.column_type(2) != Col::Integer || r.column_type(8) != Col::Integer)
        return std::unexpected("collect rules: a numeric column holds no integer");
    auto enabled = r.column_int(2);
    // Any nonzero value within 32 bits counts as enabled, so 2 reads as true, while 5000000000 is
    // an error.
    if (enabled < std::numeric_limits<std::int32_t>::min() || enabled > std::numeric_limits<std::int32_t>::max())
        return std::unexpected(fmt::format("collect rules: enabled value {} is out of range", enabled));
    return AutopilotRuleRow{r.column_text(0), r.column_text(1), enabled != 0, r.column_text(3), r.column_text(4),
                            r.column_text(5), r.column_text(6), r.column_opt_text(7), r.column_int(8)};
}

}  // namespace

AutopilotStore::AutopilotStore(std::unique_ptr<core::SqliteStore> store) : store_(std::move(store)) {}
AutopilotStore::~AutopilotStore() = default;

BoardResult<std::shared_ptr<AutopilotStore>> AutopilotStore::open(const std::filesystem::path& home) {
    auto path = home / "autopilot.db";
    auto db = core::SqliteStore::open_db(path, AUTOPILOT_SCHEMA);
    if (!db) {
        // The error records which stage failed; anything other than opening the file is reported
        // as a schema failure.
        auto prefix = db.error().op == core::SqliteOp::Open ? "open autopilot store" : "init autopilot schema";
        return std::unexpected(fmt::format("{}: {}", prefix, db.error().message));
    }
    log::emit(log::Level::Info, AUTOPILOT_STORE_TARGET, "AutopilotStore initialized", {{"db_path", path.string()}});
    return std::shared_ptr<AutopilotStore>(new AutopilotStore(std::make_unique<core::SqliteStore>(std::move(*db))));
}

// Oldest rule first. Rules with an equal created_at have no defined order among themselves.
BoardResult<std::vector<AutopilotRuleRow>> AutopilotStore::list_rules() {
    return store_->with([&](ApConn& c) -> BoardResult<std::vector<AutopilotRuleRow>> {
        auto st = c.statement(fmt::format("SELECT {} FROM autopilot_rules ORDER BY created_at ASC", RULE_COLUMNS));
        if (!st) return std::unexpected(ap_error("prepare list rules")(st.error()));
        return core::collect(**st, row_to_rule, ap_error("collect rules"));
    });
}

// The row is stored as given, including created_at and trigger_count. An id that already exists
// violates the primary key and gives an error; the existing rule is not replaced.
BoardResult<void> AutopilotStore::insert_rule(const AutopilotRuleRow& r) {
    return store_->with([&](ApConn& c) -> BoardResult<void> {
        auto st = c.statement(
            fmt::format("INSERT INTO autopilot_rules ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)", RULE_COLUMNS));
        if (!st) return std::unexpected(ap_error("insert rule")(st.error()));
        (*st)->bind_all(r.id, r.name, r.enabled, r.trigger_event, r.conditions, r.action, r.created_at,
                        r.last_triggered_at, r.trigger_count);
        return with_prefix("insert rule", (*st)->run());
    });
}

// Updates only the fields that are set, then reads the row back in the same transaction, so the
// caller gets the rule as this change left it. An unknown id is not an error: the UPDATE matches
// nothing, the SELECT finds no row, and the result is an empty optional.
BoardResult<std::optional<AutopilotRuleRow>> AutopilotStore::update_rule(std::string_view id,
                                                                        const AutopilotRuleChanges& changes) {
    // Column names come from this fixed list only; every value is bound.
    std::string sets;
    std::vector<std::string> values;
    auto add = [&](std::string_view column, std::string value) {
        // The push comes before the numbering because SQLite parameters count from 1 and the new
        // size is this value's number. Setting name and action gives "name = ?1, action = ?2", and
        // the id then becomes ?3.
        values.push_back(std::move(value));
        if (!sets.empty()) sets += ", ";
        sets += fmt::format("{} = ?{}", column, values.size());
    };
    if (changes.name) add("name", *changes.name);
    // Bound as text like the other values; the column's INTEGER affinity stores it as an integer,
    // which the type check in row_to_rule relies on.
    if (changes.enabled) add("enabled", *changes.enabled ? "1" : "0");
    if (changes.trigger_event) add("trigger_event", *changes.trigger_event);
    if (changes.conditions) add("conditions", *changes.conditions);
    if (changes.action) add("action", *changes.action);
    // With no field set this text is not valid SQL, since SET would be empty. It is only prepared
    // when values is not empty; otherwise the call just reads the rule.
    const auto update_sql = fmt::format("UPDATE autopilot_rules SET {} WHERE id = ?{}", sets, values.size() + 1);
    const auto get_sql = fmt::format("SELECT {} FROM autopilot_rules WHERE id = ?1", RULE_COLUMNS);
    return store_->with([&](ApConn& c) -> BoardResult<std::optional<AutopilotRuleRow>> {
        return c.transaction(
            [&]() -> BoardResult<std::optional<AutopilotRuleRow>> {
                if (!values.empty()) {
                    auto st = c.statement(update_sql);
                    if (!st) return std::unexpected(ap_error("update rule")(st.error()));
                    int n = 0;
                    // Has to follow the order in which add numbered the columns, with the id last.
                    for (const auto& v : values) (*st)->bind(++n, v);
                    (*st)->bind(++n, id);
                    if (auto ran = (*st)->run(); !ran) return std::unexpected(ap_error("update rule")(ran.error()));
                }
                auto st = c.statement(get_sql);
                if (!st) return std::unexpected(ap_error("get rule")(st.error()));
                (*st)->bind(1, id);
                auto row = (*st)->step();
                if (!row) return std::unexpected(ap_error("get rule")(row.error()));
                if (!*row) return std::optional<AutopilotRuleRow>{};
                auto rule = row_to_rule(**st);
                if (!rule) return std::unexpected(fmt::format("get rule: {}", rule.error()));
                return std::optional<AutopilotRuleRow>(std::move(*rule));
            },
            ap_error("update rule"));
    });
}

// Returns whether the rule existed. History rows with this rule_id are deleted either way.
BoardResult<bool> AutopilotStore::remove_rule(std::string_view id) {
    return store_->with([&](ApConn& c) -> BoardResult<bool> {
        return c.transaction(
            [&]() -> BoardResult<bool> {
                auto st = c.statement("DELETE FROM autopilot_rules WHERE id = ?1");
                if (!st) return std::unexpected(ap_error("remove rule")(st.error()));
                (*st)->bind(1, id);
                if (auto ran = (*st)->run(); !ran) return std::unexpected(ap_error("remove rule")(ran.error()));
                // Must be read before the next DELETE, which replaces the count. For a rule with
                // five history rows this looks at the 1 from the rules table, not the 5.
                const bool removed = c.db().changes() > 0;
                auto history = c.statement("DELETE FROM autopilot_history WHERE rule_id = ?1");
                if (!history) return std::unexpected(ap_error("remove rule")(history.error()));
                (*history)->bind(1, id);
                if (auto ran = (*history)->run(); !ran) return std::unexpected(ap_error("remove rule")(ran.error()));
                return removed;
            },
            ap_error("remove rule"));
    });
}

// Writes the entry and updates the rule's counter in one transaction, so trigger_count does not
// move without a matching history row.
BoardResult<void> AutopilotStore::append_history(const AutopilotHistoryRow& h) {
    return store_->with([&](ApConn& c) -> BoardResult<void> {
        return c.transaction(
            [&]() -> BoardResult<void> {
                auto st = c.statement(fmt::format("INSERT INTO autopilot_history ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                                                  HISTORY_COLUMNS));
                if (!st) return std::unexpected(ap_error("append history")(st.error()));
                (*st)->bind_all(h.id, h.rule_id, h.rule_name, h.triggered_at, h.result, h.details);
                if (auto ran = (*st)->run(); !ran) return std::unexpected(ap_error("append history")(ran.error()));
                // Adding in SQL avoids reading the old count first. last_triggered_at takes this
                // entry's time whatever it held before. If no rule has this id, the UPDATE matches
                // nothing without failing, and the history entry is still kept.
                auto bump = c.statement(
                    "UPDATE autopilot_rules SET trigger_count = trigger_count + 1, last_triggered_at = ?1 WHERE id = ?2");
                if (!bump) return std::unexpected(ap_error("append history")(bump.error()));
                (*bump)->bind(1, h.triggered_at).bind(2, h.rule_id);
                return with_prefix("append history", (*bump)->run());
            },
            ap_error("append history"));
    });
}

BoardResult<std::vector<AutopilotHistoryRow>> AutopilotStore::list_history(const std::optional<std::string>& rule_id,
                                                                           std::int64_t limit) {
    // The limit is ?2 when a rule is given and ?1 when not. Only fixed fragments go into the text;
    // the id and limit are bound.
    auto sql = fmt::format("SELECT {} FROM autopilot_history{} ORDER BY triggered_at DESC LIMIT ?{}", HISTORY_COLUMNS,
                           rule_id ? " WHERE rule_id = ?1" : "", rule_id ? 2 : 1);
    return store_->with([&](ApConn& c) -> BoardResult<std::vector<AutopilotHistoryRow>> {
        auto st = c.statement(sql);
        if (!st) return std::unexpected(ap_error("list history")(st.error()));
        // Counts along with the numbering chosen above: the id takes 1 if present, and the limit
        // takes the next number. In SQLite a limit of 0 returns no rows and a negative one returns
        // all of them.
        int n = 0;
        if (rule_id) (*st)->bind(++n, *rule_id);
        (*st)->bind(++n, limit);
        return core::collect(
            **st,
            [](const core::Statement& r) {
                // These columns are all text, so no type check like the one in row_to_rule is
                // made. Only details may be NULL, and it is read as an optional.
                return AutopilotHistoryRow{r.column_text(0), r.column_text(1), r.column_text(2),
                                           r.column_text(3), r.column_text(4), r.column_opt_text(5)};
            },
            ap_error("list history"));
    });
}

}  // namespace vellomar::stores
