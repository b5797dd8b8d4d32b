/*
 * Books the tokens and cost of agent runs as rows in a SQLite ledger and sums them by time window,
 * agent or account. Recording prices the run, from a reported dollar cost or else the list rates,
 * and inserts the row; a very large input then also marks the agent as under cost pressure and
 * queues an event for a second database. Money is held in whole millicents, 1000 to a cent. Times
 * are stored as text in one format, so windows are plain text comparisons. The pressure marks live
 * in memory under their own mutex, apart from the store's.
 */
#include "stores/cost_telemetry.hpp"

#include "core/blocking_pool.hpp"
#include "core/log.hpp"
#include "core/sqlite_store.hpp"
#include "core/uuid.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace vellomar::stores {

namespace {

constexpr std::string_view COST_TELEMETRY_TARGET = "vellomar_gateway::cost_telemetry";

constexpr std::string_view TELEMETRY_TABLES = R"sql(
CREATE TABLE IF NOT EXISTS token_usage (
    id                       INTEGER PRIMARY KEY AUTOINCREMENT,
    agent_id                 TEXT NOT NULL,
    request_type             TEXT NOT NULL,
    model                    TEXT NOT NULL DEFAULT '',
    input_tokens             INTEGER NOT NULL DEFAULT 0,
    cache_read_tokens        INTEGER NOT NULL DEFAULT 0,
    cache_creation_tokens    INTEGER NOT NULL DEFAULT 0,
    output_tokens            INTEGER NOT NULL DEFAULT 0,
    cache_efficiency         REAL NOT NULL DEFAULT 0.0,
    cost_millicents          INTEGER NOT NULL DEFAULT 0,
    cache_hit_rate           REAL NOT NULL DEFAULT 0.0,
    cache_savings_millicents INTEGER NOT NULL DEFAULT 0,
    created_at               TEXT NOT NULL,
    account_id               TEXT NOT NULL DEFAULT '',
    route                    TEXT NOT NULL DEFAULT ''
);
)sql";

// Rows written before the ledger named its accounts kept the estimate in cents under the
// millicent column; they move to millicents with the same step that adds the columns, once.
core::SqliteResult<void> add_ledger_columns(core::Db& db) {
    // A table created with the column stops here, so amounts already in millicents are not
    // multiplied again. In an older table a stored 3 becomes 3000.
    if (db.has_column("token_usage", "account_id")) return {};
    for (std::string_view sql : {"ALTER TABLE token_usage ADD COLUMN account_id TEXT NOT NULL DEFAULT ''",
                                 "ALTER TABLE token_usage ADD COLUMN route TEXT NOT NULL DEFAULT ''",
                                 "UPDATE token_usage SET cost_millicents = cost_millicents * 1000, "
                                 "cache_savings_millicents = cache_savings_millicents * 1000"})
        if (auto ran = db.exec(sql); !ran) return ran;
    return {};
}

constexpr core::Migration TELEMETRY_MIGRATIONS[] = {{"token_usage", {}, add_ledger_columns, "add the ledger's account and route"}};

// Kept apart from the tables because the account index names a column that an older table gains
// only through the migration.
constexpr std::string_view TELEMETRY_INDEXES = R"sql(
CREATE INDEX IF NOT EXISTS idx_token_usage_agent_time ON token_usage(agent_id, created_at);
CREATE INDEX IF NOT EXISTS idx_token_usage_time ON token_usage(created_at);
CREATE INDEX IF NOT EXISTS idx_token_usage_account_time ON token_usage(account_id, created_at);
)sql";

// read_summary picks these nine values by position, so a change of order or number must be made in
// both places. Over no rows SUM and AVG give NULL, which COALESCE turns into zero.
constexpr std::string_view AGGREGATES =
    "COUNT(*), COALESCE(SUM(input_tokens), 0), COALESCE(SUM(cache_read_tokens), 0), "
    "COALESCE(SUM(cache_creation_tokens), 0), COALESCE(SUM(output_tokens), 0), "
    "COALESCE(AVG(cache_efficiency), 0.0), COALESCE(SUM(cost_millicents), 0), "
    "COALESCE(AVG(cache_hit_rate), 0.0), COALESCE(SUM(cache_savings_millicents), 0)";

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    // Compares against the maximum less `b`, because testing `a + b` would already have wrapped.
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// (tokens x rate + 500,000) / 1,000,000 without overflow: the rates are below 10^7, so the
// quotient and remainder split keeps every intermediate inside 64 bits.
std::uint64_t class_cost(std::uint64_t tokens, std::uint64_t rate) {
    // For 1,500,000 tokens at a rate of 300,000, `whole` is 300,000 and the remaining 500,000
    // tokens add 150,000, giving 450,000 millicents.
    const std::uint64_t whole = (tokens / 1'000'000) * rate;
    // The added 500,000 rounds to the nearest millicent: at a rate of 300,000 one token costs 0
    // and two tokens cost 1.
    const std::uint64_t rest = (tokens % 1'000'000) * rate + 500'000;
    return saturating_add(whole, rest / 1'000'000);
}

std::uint64_t saturating_from_double(double v) {
    // Written as a negated comparison so that NaN gives 0 along with zero and negative values.
    if (!(v > 0)) return 0;
    // As a double this literal is 2^64, the first value the cast below could not represent;
    // casting it would be undefined behaviour.
    if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

std::string percent_text(double ratio) { return fmt::format("{:.1f}%", ratio * 100.0); }

// Rows and cutoffs must both be formatted here: the queries compare `created_at` as text, which
// matches time order only while the format is the same.
std::string rfc3339(core::Timestamp t) { return core::to_rfc3339(t, core::SecondsFormat::Micros, true); }

// SQLite integers are signed 64-bit, so larger counts are stored as the largest signed value
// instead of turning negative.
std::int64_t as_i64(std::uint64_t v) {
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? std::numeric_limits<std::int64_t>::max()
                                                                                   : static_cast<std::int64_t>(v);
}

// `first` is the column where the aggregates begin; the offsets follow the order of AGGREGATES.
CostSummary read_summary(const core::Statement& r, int first, std::string period) {
    CostSummary s;
    s.period = std::move(period);
    s.total_requests = safe_u64(r.column_int(first));
    s.total_input_tokens = safe_u64(r.column_int(first + 1));
    s.total_cache_read_tokens = safe_u64(r.column_int(first + 2));
    s.total_cache_creation_tokens = safe_u64(r.column_int(first + 3));
    s.total_output_tokens = safe_u64(r.column_int(first + 4));
    s.avg_cache_efficiency = r.column_double(first + 5);
    s.total_cost_millicents = safe_u64(r.column_int(first + 6));
    s.avg_cache_hit_rate = r.column_double(first + 7);
    s.total_cache_savings_millicents = safe_u64(r.column_int(first + 8));
    return s;
}

// The ordered JSON type keeps the members in the order written here.
nlohmann::ordered_json summary_json(const CostSummary& s) {
    return {{"period", s.period},
            {"total_requests", s.total_requests},
            {"total_input_tokens", s.total_input_tokens},
            {"total_cache_read_tokens", s.total_cache_read_tokens},
            {"total_cache_creation_tokens", s.total_cache_creation_tokens},
            {"total_output_tokens", s.total_output_tokens},
            {"avg_cache_efficiency", s.avg_cache_efficiency},
            {"total_cost_millicents", s.total_cost_millicents},
            {"avg_cache_hit_rate", s.avg_cache_hit_rate},
            {"total_cache_savings_millicents", s.total_cache_savings_millicents}};
}

// The returned function holds only a view of the prefix, so that text must outlive it. Callers
// that pass a freshly formatted string use the function within the same full expression, before
// the temporary goes away.
auto cost_prefixed(std::string_view prefix) {
    return [prefix](const core::SqliteError& e) { return fmt::format("{}: {}", prefix, e.message); };
}

}  // namespace

// These names are stored in `request_type` and go into the pressure event's text, so renaming one
// splits new rows from old ones.
std::string_view name(RequestType type) {
    switch (type) {
        case RequestType::Chat: return "chat";
        case RequestType::Evolution: return "evolution";
        case RequestType::Cron: return "cron";
        case RequestType::Dispatch: return "dispatch";
    }
    // Reached only by a value outside the enumerators, which is then booked as chat.
    return "chat";
}

// The price step applies to the whole run, not just to the tokens past it: once the total input is
// above the step, all uncached input and all output take the higher rate, while the two cache
// rates stay the same. Below it, 10,000 input tokens cost 3000 and 1000 output tokens 1500,
// together 4500 millicents or 4.5 cents.
std::uint64_t estimated_cost_millicents(const TokenUsage& usage) {
    const bool above = usage.total_input() > PRICE_STEP_TOKENS;
    // The list prices in US cents per million tokens, times 1000 for millicents.
    std::uint64_t cost = class_cost(usage.input_tokens, (above ? 600 : 300) * 1000);
    // Each class is rounded by itself before it is added, so a sum can differ slightly from
    // rounding the exact total once.
    cost = saturating_add(cost, class_cost(usage.cache_read_input_tokens, 30 * 1000));
    cost = saturating_add(cost, class_cost(usage.cache_creation_input_tokens, 375 * 1000));
    return saturating_add(cost, class_cost(usage.output_tokens, (above ? 2250 : 1500) * 1000));
}

// One dollar is 100,000 millicents. Adding 0.5 before the truncating conversion rounds to nearest,
// and negative or NaN amounts end up as 0 or round to it.
std::uint64_t millicents_from_usd(double usd) { return saturating_from_double(usd * 100'000.0 + 0.5); }

double usd_from_millicents(std::uint64_t millicents) { return static_cast<double>(millicents) / 100'000.0; }

double list_price_usd(const TokenUsage& usage) { return usd_from_millicents(estimated_cost_millicents(usage)); }

// Rounds halves up: 1499 millicents give 1 cent and 1500 give 2. Testing the remainder avoids
// adding to a value that may be near the maximum.
std::uint64_t cents_from_millicents(std::uint64_t millicents) { return millicents / 1000 + (millicents % 1000 >= 500 ? 1 : 0); }

std::uint64_t RunCost::millicents() const {
    // A reported cost wins over the estimate even when it is zero; the token counts are priced
    // only when no cost was reported, and a run with neither costs 0.
    if (cost_usd) return millicents_from_usd(*cost_usd);
    return usage ? estimated_cost_millicents(*usage) : 0;
}

std::string CostSummary::to_json() const { return summary_json(*this).dump(); }

std::string AgentCostSummary::to_json() const {
    nlohmann::ordered_json j = {{"agent_id", agent_id}, {"summary", summary_json(summary)}, {"cache_health", cache_health}};
    return j.dump();
}

// Both limits are exclusive: exactly 0.5 is "normal" and exactly 0.3 is "degraded". An average of
// 0, as for an agent without rows, is "degraded" too.
std::string_view cache_health(double eff) {
    if (eff > 0.5) return "healthy";
    if (eff > 0.3) return "normal";
    return "degraded";
}

// The reading counterpart of as_i64: a negative number in the table becomes 0 instead of a huge
// unsigned one.
std::uint64_t safe_u64(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

// An empty clock falls back to the system time; a supplied one drives the row times, the windows
// and the expiry of pressure marks alike.
CostTelemetry::CostTelemetry(std::filesystem::path path, std::unique_ptr<core::SqliteStore> store, Clock clock)
    : db_path_(std::move(path)), store_(std::move(store)), clock_(clock ? std::move(clock) : Clock(core::now_utc)) {}

CostTelemetry::~CostTelemetry() = default;

std::expected<std::shared_ptr<CostTelemetry>, std::string> CostTelemetry::open(const std::filesystem::path& db_path,
                                                                               Clock clock) {
    auto db = core::Db::open(db_path);
    if (!db) return std::unexpected(fmt::format("open telemetry db: {}", db.error().message));
    // The schema has to be in place before the connection is handed over, since the methods
    // prepare statements against it without checking.
    if (auto applied = core::apply_schema(*db, core::Schema{TELEMETRY_TABLES, TELEMETRY_MIGRATIONS, TELEMETRY_INDEXES}); !applied)
        return std::unexpected(fmt::format("init telemetry schema: {}", applied.error().message));
    // A run's cost is booked before its reply is sent: a commit that waits for the disk would hold
    // the reply up. In WAL mode a commit without its own sync still survives the process dying;
    // only a crash of the machine may take the last rows.
    if (auto normal = db->exec("PRAGMA synchronous=NORMAL"); !normal)
        return std::unexpected(fmt::format("open telemetry db: {}", normal.error().message));
    log::emit(log::Level::Info, COST_TELEMETRY_TARGET, "CostTelemetry initialized", {{"db_path", db_path.string()}});
    return std::shared_ptr<CostTelemetry>(
        new CostTelemetry(db_path, std::make_unique<core::SqliteStore>(std::move(*db)), std::move(clock)));
}

void CostTelemetry::record(std::string_view agent_id, RequestType type, std::string_view model, const TokenUsage& usage) {
    // No dollar cost is passed, so this overload always books the list-price estimate, with an
    // empty account and route.
    record(agent_id, type, model, RunCost{usage, std::nullopt, {}, {}});
}

// Returns nothing to the caller: a failed insert shows up only as a log line, so bookkeeping
// trouble does not fail the run being recorded.
void CostTelemetry::record(std::string_view agent_id, RequestType type, std::string_view model, const RunCost& run) {
    const auto created_at = rfc3339(clock_());
    // A run without token counts is still booked, with zero tokens and whatever cost was reported.
    const TokenUsage usage = run.usage.value_or(TokenUsage{});
    const auto total = usage.total_input();
    // The share of the input that came from the cache. The zero test avoids dividing by zero, and
    // the same figure is stored as both `cache_efficiency` and `cache_hit_rate`.
    const double efficiency = total == 0 ? 0.0 : static_cast<double>(usage.cache_read_input_tokens) / static_cast<double>(total);
    const auto cost = run.millicents();
    // The input rate less the cache-read rate: 270,000 millicents per million tokens.
    const auto savings = saturating_from_double(static_cast<double>(usage.cache_read_input_tokens) * 0.27);

    // The values are worked out before this point, so the store's mutex is held only for the
    // insert itself.
    auto inserted = store_->with([&](core::SqliteStore::Conn& conn) -> core::SqliteResult<void> {
        auto st = conn.statement(
            "INSERT INTO token_usage (agent_id, request_type, model, input_tokens, cache_read_tokens, "
            "cache_creation_tokens, output_tokens, cache_efficiency, cost_millicents, cache_hit_rate, "
            "cache_savings_millicents, created_at, account_id, route) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
            "?13, ?14)");
        if (!st) return std::unexpected(st.error());
        (*st)->bind_all(agent_id, name(type), model, as_i64(usage.input_tokens), as_i64(usage.cache_read_input_tokens),
                        as_i64(usage.cache_creation_input_tokens), as_i64(usage.output_tokens), efficiency, as_i64(cost),
                        efficiency, as_i64(savings), created_at, run.account_id, run.route);
        return (*st)->run();
    });
    if (!inserted) {
        log::emit(log::Level::Warn, COST_TELEMETRY_TARGET, "Failed to record token usage", {{"error", inserted.error().to_string()}});
        // Returning here means that an unbooked run also leaves no pressure mark and no event.
        return;
    }
    // The size condition keeps small requests, which have little to cache, from being reported.
    if (efficiency < 0.3 && total > 1000)
        log::emit(log::Level::Debug, COST_TELEMETRY_TARGET, "Low cache hit rate — consider stabilizing system prompt prefix",
                  {{"agent_id", std::string(agent_id)},
                   {"cache_hit_rate", percent_text(efficiency)},
                   {"cache_creation", std::to_string(usage.cache_creation_input_tokens)}});
    if (total > PRICE_CLIFF_WARN_TOKENS) {
        // Only the log line goes through once_per_cause; the mark and the event below follow for
        // every run over the limit.
        log::emit(log::once_per_cause(log::Level::Warn, "price cliff", agent_id), COST_TELEMETRY_TARGET, "Approaching 200K token price cliff — input pricing will double",
                  {{"agent_id", std::string(agent_id)}, {"total_input", std::to_string(total)}});
        mark_cost_pressure(agent_id);
        // The agent's name is copied because the write runs later on another thread. The type's
        // name points to a literal and is formatted before the call returns.
        spawn_evolution_event_write(db_path_, std::string(agent_id), total, name(type));
    }
    log::emit(log::Level::Info, COST_TELEMETRY_TARGET, "Token usage recorded",
              {{"agent_id", std::string(agent_id)},
               {"request_type", std::string(name(type))},
               {"input", std::to_string(usage.input_tokens)},
               {"cache_read", std::to_string(usage.cache_read_input_tokens)},
               {"cache_write", std::to_string(usage.cache_creation_input_tokens)},
               {"output", std::to_string(usage.output_tokens)},
               {"cache_eff", percent_text(efficiency)},
               {"cost_mc", std::to_string(cost)},
               {"cache_savings_mc", std::to_string(savings)}});
}

std::string CostTelemetry::cutoff_time(std::int64_t hours) const {
    // Negative hours become 0, which puts the cutoff at the present moment, and the upper bound
    // applies before the subtraction.
    const auto h = std::clamp<std::int64_t>(hours, 0, MAX_WINDOW_HOURS);
    return rfc3339(clock_() - std::chrono::hours(h));
}

std::expected<CostSummary, std::string> CostTelemetry::summary_global(std::int64_t hours) {
    const auto cutoff = cutoff_time(hours);
    return store_->with([&](core::SqliteStore::Conn& conn) -> std::expected<CostSummary, std::string> {
        // Without GROUP BY the aggregate query returns one row even when nothing matches, so an
        // empty window yields a summary of zeros, and a missing row below is reported as an error.
        auto st = conn.statement(fmt::format("SELECT {} FROM token_usage WHERE created_at >= ?1", AGGREGATES));
        if (!st) return std::unexpected(cost_prefixed("summary_global")(st.error()));
        (*st)->bind_all(cutoff);
        auto row = (*st)->step();
        if (!row) return std::unexpected(cost_prefixed("summary_global")(row.error()));
        if (!*row) return std::unexpected(std::string("summary_global: no row"));
        return read_summary(**st, 0, fmt::format("last_{}h", hours));
    });
}

// An agent with no rows in the window is not an error: it gets a summary of zeros under the id
// that was asked for.
std::expected<AgentCostSummary, std::string> CostTelemetry::summary_by_agent(std::string_view agent_id, std::int64_t hours) {
    const auto cutoff = cutoff_time(hours);
    return store_->with([&](core::SqliteStore::Conn& conn) -> std::expected<AgentCostSummary, std::string> {
        auto st = conn.statement(fmt::format("SELECT {} FROM token_usage WHERE agent_id = ?1 AND created_at >= ?2", AGGREGATES));
        if (!st) return std::unexpected(cost_prefixed("summary_by_agent")(st.error()));
        (*st)->bind_all(agent_id, cutoff);
        auto row = (*st)->step();
        if (!row) return std::unexpected(cost_prefixed("summary_by_agent")(row.error()));
        if (!*row) return std::unexpected(std::string("summary_by_agent: no row"));
        AgentCostSummary out{std::string(agent_id), read_summary(**st, 0, fmt::format("last_{}h", hours)), {}};
        // Filled in after the summary has been read, because the label is derived from its average
        // efficiency.
        out.cache_health = cache_health(out.summary.avg_cache_efficiency);
        return out;
    });
}

std::expected<std::vector<AgentCostSummary>, std::string> CostTelemetry::all_agents_summary(std::int64_t hours) {
    return agent_summaries_since(cutoff_time(hours), fmt::format("last_{}h", hours), "all_agents_summary");
}

// One pass over the window's rows (the time index), summed here: SQLite's GROUP BY would walk the
// agent index and fetch every row out of order, several times slower than the pass itself.
std::expected<std::vector<AgentCostSummary>, std::string> CostTelemetry::agent_summaries_since(std::string_view cutoff,
                                                                                            const std::string& period,
                                                                                            std::string_view what) {
    // The two doubles are running sums; the averages inside `s` are not set until the whole window
    // has been read.
    struct Sums {
        CostSummary s;
        double efficiency = 0, hit_rate = 0;
    };
    std::map<std::string, Sums, std::less<>> by_agent;
    auto summed = store_->with([&](core::SqliteStore::Conn& conn) -> std::expected<void, std::string> {
        auto st = conn.statement(
            "SELECT agent_id, input_tokens, cache_read_tokens, cache_creation_tokens, output_tokens, cache_efficiency, "
            "cost_millicents, cache_hit_rate, cache_savings_millicents FROM token_usage WHERE created_at >= ?1");
        if (!st) return std::unexpected(cost_prefixed(fmt::format("{} prepare", what))(st.error()));
        auto& r = **st;
        r.bind_all(cutoff);
        // Stops at the maximum instead of wrapping, and counts a negative stored value as 0.
        const auto add = [](std::uint64_t a, std::int64_t b) { return saturating_add(a, safe_u64(b)); };
        std::string agent;
        Sums* current = nullptr;
        // `first` only shapes the error text: a failure on the first step is labelled "query", a
        // later one "row". Either way the sums gathered so far are discarded.
        for (bool first = true;; first = false) {
            auto more = r.step();
            if (!more) return std::unexpected(cost_prefixed(fmt::format("{} {}", what, first ? "query" : "row"))(more.error()));
            if (!*more) break;
            // Calls of one agent often come in runs: the last entry is kept at hand (map nodes stay put).
            auto id = r.column_text(0);
            // The map is searched only when the agent changes. For ids a, a, b that is two lookups
            // for three rows, and a return to `a` later finds its old entry and goes on adding to
            // it.
            if (!current || id != agent) {
                agent = std::move(id);
                current = &by_agent[agent];
            }
            auto& t = current->s;
            ++t.total_requests;
            t.total_input_tokens = add(t.total_input_tokens, r.column_int(1));
            t.total_cache_read_tokens = add(t.total_cache_read_tokens, r.column_int(2));
            t.total_cache_creation_tokens = add(t.total_cache_creation_tokens, r.column_int(3));
            t.total_output_tokens = add(t.total_output_tokens, r.column_int(4));
            current->efficiency += r.column_double(5);
            t.total_cost_millicents = add(t.total_cost_millicents, r.column_int(6));
            current->hit_rate += r.column_double(7);
            t.total_cache_savings_millicents = add(t.total_cache_savings_millicents, r.column_int(8));
        }
        return {};
    });
    if (!summed) return std::unexpected(std::move(summed.error()));
    std::vector<AgentCostSummary> out;
    out.reserve(by_agent.size());
    for (auto& [id, sums] : by_agent) {
        auto& t = sums.s;
        t.period = period;
        // An entry exists only because a row was counted in it, so the divisor is at least 1. Rows
        // weigh the same whatever their size: efficiencies 0.8 and 0.2 average 0.5, which is
        // "normal".
        t.avg_cache_efficiency = sums.efficiency / static_cast<double>(t.total_requests);
        t.avg_cache_hit_rate = sums.hit_rate / static_cast<double>(t.total_requests);
        out.push_back({id, t, std::string(cache_health(t.avg_cache_efficiency))});
    }
    // Most expensive first. The map delivers agents in id order and the sort is stable, so agents
    // with equal cost stay ordered by id.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return a.summary.total_cost_millicents > b.summary.total_cost_millicents;
    });
    return out;
}

// Drops the time of day, then takes day 1 of the same month: 17 May 13:45 gives 1 May 00:00. No
// local time zone is applied, so the month turns at midnight of the clock's own time.
std::string month_start_of(core::Timestamp now) {
    const auto day = std::chrono::floor<std::chrono::days>(now);
    const std::chrono::year_month_day today{day};
    const std::chrono::sys_days first{today.year() / today.month() / std::chrono::day{1}};
    return rfc3339(core::Timestamp(first));
}

std::string CostTelemetry::month_start() const { return month_start_of(clock_()); }

// A column name cannot be bound as a parameter, so it is formatted into the SQL; a new caller must
// pass a fixed name as well. Rows where the column is empty are left out, so the account totals
// can add up to less than the agent totals.
std::expected<std::map<std::string, std::uint64_t, std::less<>>, std::string> CostTelemetry::month_cost_grouped(std::string_view column,
                                                                                                                std::string_view what) {
    const auto cutoff = month_start();
    using Costs = std::map<std::string, std::uint64_t, std::less<>>;
    return store_->with([&](core::SqliteStore::Conn& conn) -> std::expected<Costs, std::string> {
        // `column` is one of two names of ours, never outside text.
        auto st = conn.statement(fmt::format(
            "SELECT {0}, SUM(cost_millicents) FROM token_usage WHERE created_at >= ?1 AND {0} != '' GROUP BY {0}", column));
        if (!st) return std::unexpected(cost_prefixed(fmt::format("{} prepare", what))(st.error()));
        (*st)->bind_all(cutoff);
        auto rows = core::collect(
            **st, [](const core::Statement& r) { return std::make_pair(r.column_text(0), safe_u64(r.column_int(1))); },
            cost_prefixed(fmt::format("{} query", what)));
        if (!rows) return std::unexpected(rows.error());
        // GROUP BY gives each key once, so no entry is lost when the rows become a map.
        return Costs(rows->begin(), rows->end());
    });
}

std::expected<std::map<std::string, std::uint64_t, std::less<>>, std::string> CostTelemetry::month_cost_by_agent() {
    return month_cost_grouped("agent_id", "month_cost_by_agent");
}

std::expected<std::map<std::string, std::uint64_t, std::less<>>, std::string> CostTelemetry::month_cost_by_account() {
    return month_cost_grouped("account_id", "month_cost_by_account");
}

// Newest means last inserted: the order is by `id`, not by `created_at`. A limit of 0 gives an
// empty list, and SQLite takes a negative limit as no limit.
std::expected<std::vector<CostRecord>, std::string> CostTelemetry::recent_records(std::int64_t limit) {
    return store_->with([&](core::SqliteStore::Conn& conn) -> std::expected<std::vector<CostRecord>, std::string> {
        auto st = conn.statement(
            "SELECT agent_id, request_type, model, input_tokens, cache_read_tokens, cache_creation_tokens, output_tokens, "
            "cache_efficiency, cost_millicents, cache_hit_rate, cache_savings_millicents, created_at, account_id, route "
            "FROM token_usage ORDER BY id DESC LIMIT ?1");
        if (!st) return std::unexpected(cost_prefixed("recent_records prepare")(st.error()));
        auto& r = (*st)->bind_all(limit);
        std::vector<CostRecord> out;
        for (bool first = true;; first = false) {
            auto more = r.step();
            // An error part way through returns the error alone, not the records read so far.
            if (!more) return std::unexpected(cost_prefixed(first ? "recent_records query" : "recent_records row")(more.error()));
            if (!*more) return out;
            CostRecord c;
            // The column numbers follow the SELECT list above; a column added in the middle shifts
            // all those after it.
            c.agent_id = r.column_text(0);
            c.request_type = r.column_text(1);
            c.model = r.column_text(2);
            c.input_tokens = safe_u64(r.column_int(3));
            c.cache_read_tokens = safe_u64(r.column_int(4));
            c.cache_creation_tokens = safe_u64(r.column_int(5));
            c.output_tokens = safe_u64(r.column_int(6));
            c.cache_efficiency = r.column_double(7);
            c.cost_millicents = safe_u64(r.column_int(8));
            c.cache_hit_rate = r.column_double(9);
            c.cache_savings_millicents = safe_u64(r.column_int(10));
            c.created_at = r.column_text(11);
            c.account_id = r.column_text(12);
            c.route = r.column_text(13);
            out.push_back(std::move(c));
        }
    });
}

std::expected<std::uint64_t, std::string> CostTelemetry::cleanup_old_records(std::int64_t days) {
    // Zero or negative days put the cutoff at the present moment, which deletes everything booked
    // before it.
    const auto cutoff = rfc3339(clock_() - std::chrono::hours(24) * std::clamp<std::int64_t>(days, 0, 1'000'000));
    auto deleted = store_->with([&](core::SqliteStore::Conn& conn) -> std::expected<std::uint64_t, std::string> {
        // The comparison is strict, so a row stamped exactly at the cutoff stays, just as the
        // summaries count a row at their own cutoff.
        auto st = conn.statement("DELETE FROM token_usage WHERE created_at < ?1");
        if (!st) return std::unexpected(cost_prefixed("cleanup")(st.error()));
        (*st)->bind_all(cutoff);
        if (auto ran = (*st)->run(); !ran) return std::unexpected(cost_prefixed("cleanup")(ran.error()));
        // Read while the store's mutex is still held; after that another statement on the
        // connection could change the count.
        return static_cast<std::uint64_t>(conn.db().changes());
    });
    if (deleted && *deleted > 0)
        log::emit(log::Level::Info, COST_TELEMETRY_TARGET, "Cleaned up old cost telemetry records",
                  {{"deleted", std::to_string(*deleted)}, {"days", std::to_string(days)}});
    return deleted;
}

void CostTelemetry::mark_cost_pressure(std::string_view agent_id) {
    std::lock_guard lock(pressure_mu_);
    // A new mark replaces the older time, so each further large run restarts the agent's pressure
    // period.
    pressure_.insert_or_assign(std::string(agent_id), clock_());
}

// Marks are not written to the database, so a restart clears them, and expiry happens here rather
// than on a timer.
bool CostTelemetry::is_under_cost_pressure(std::string_view agent_id) {
    const auto oldest = clock_() - COST_PRESSURE_TTL;
    std::lock_guard lock(pressure_mu_);
    // Removes the expired marks of every agent, not just the one asked about, so agents nobody
    // asks for again do not pile up. A mark exactly COST_PRESSURE_TTL old still counts.
    std::erase_if(pressure_, [&](const auto& entry) { return entry.second < oldest; });
    return pressure_.contains(agent_id);
}

// Queues the insert and returns, so the caller neither waits for the second database nor learns
// whether the write worked; failures are only logged.
void spawn_evolution_event_write(const std::filesystem::path& telemetry_db_path, std::string agent_id,
                                 std::uint64_t total_input, std::string_view request_type) {
    auto dir = telemetry_db_path.parent_path();
    // The event goes to `prediction.db` in the ledger's own directory. A bare file name has an
    // empty parent path, which stands for the current directory.
    auto target = (dir.empty() ? std::filesystem::path(".") : dir) / "prediction.db";
    // Built before the work is queued because `request_type` is only a view. The threshold is
    // literal text, so changing PRICE_CLIFF_WARN_TOKENS does not change it.
    auto context = fmt::format(
        "[cost_pressure] total_input={} request_type={} threshold=180000 (anthropic 200K cliff doubles input pricing)", total_input,
        request_type);
    // The closure owns all it uses, since the caller's arguments may be gone by the time it runs.
    auto write = [target = std::move(target), agent_id = std::move(agent_id), context = std::move(context)] {
        auto db = core::Db::open(target);
        if (!db) {
            log::emit(log::Level::Warn, COST_TELEMETRY_TARGET, "cost_pressure event write skipped — open failed",
                      {{"prediction_db", target.string()}, {"error", db.error().message}});
            return;
        }
        // Nothing here creates `evolution_events`; without that table the prepare fails and ends
        // in the warning below.
        auto st = db->prepare(
            "INSERT INTO evolution_events (event_id, agent_id, event_type, composite_error, error_category, trigger_context, "
            "version_id, rollback_reason, timestamp) VALUES (?1, ?2, 'cost_pressure', NULL, 'CostCliff', ?3, NULL, NULL, ?4)");
        // Carries a failed prepare into the same result as a failed run, so one check covers both.
        auto ran = st ? st->bind_all(core::uuid_v4(), agent_id, context, rfc3339(core::now_utc())).run()
                      : core::SqliteResult<void>(std::unexpected(st.error()));
        if (!ran)
            log::emit(log::Level::Warn, COST_TELEMETRY_TARGET, "cost_pressure event insert failed", {{"error", ran.error().message}});
    };
    core::post_blocking(std::move(write));
}

// A failed open leaves the slot empty, so `init` can be tried again; once filled, a second call is
// an error and the first instance stays.
std::expected<void, std::string> TelemetrySlot::init(const std::filesystem::path& home) {
    // Held through the open as well, so two callers cannot both find the slot empty; a concurrent
    // `get` waits until the database is ready.
    std::lock_guard lock(mu_);
    if (telemetry_) return std::unexpected(std::string("CostTelemetry already initialized"));
    auto opened = CostTelemetry::open(home / "cost_telemetry.db");
    if (!opened) return std::unexpected(opened.error());
    telemetry_ = std::move(*opened);
    return {};
}

std::shared_ptr<CostTelemetry> TelemetrySlot::get() const {
    std::lock_guard lock(mu_);
    // Hands out shared ownership, so a caller can go on using the instance after `set` has
    // replaced it. Null until `init` or `set` has filled the slot.
    return telemetry_;
}

// Replaces whatever is there without the check that `init` makes; passing null empties the slot,
// after which `init` works again.
void TelemetrySlot::set(std::shared_ptr<CostTelemetry> telemetry) {
    std::lock_guard lock(mu_);
    telemetry_ = std::move(telemetry);
}

}  // namespace vellomar::stores
