// The trust store's upkeep (retention, the janitor's listings, the correction audit, the seeding
// from page front matter) and the two halves of trust federation (export and import).
//
// Ages are counted back from the store's clock rather than SQLite's 'now', so a store opened
// with a test clock ages its rows the same way it stamped them.
#include "memory/wiki/trust_store.hpp"

#include "core/agent_id.hpp"
#include "core/log.hpp"
#include "memory/wiki/wiki_store.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>

namespace vellomar::memory::wiki {

namespace {

constexpr std::string_view MAINT_TARGET = "vellomar_memory::trust_store";
constexpr std::int64_t PRUNE_BATCH = 1000;

// Puts the failing step in front of SQLite's message, so the same database error can be told apart
// by where it arose.
Error maint_error(std::string_view step, const core::SqliteError& e) { return Error::memory(fmt::format("{}: {}", step, e.message)); }

// Gives a modifier for SQLite's datetime(): seven days come in as 604800 and go out as "-604800
// seconds".
std::string seconds_back(std::uint64_t seconds) { return fmt::format("-{} seconds", seconds); }

// Runs one batched DELETE until it deletes nothing or the budget is spent. Each batch takes the
// store's lock on its own, so signal writers interleave between batches.
template <class With>
Result<std::uint64_t> prune_loop(With&& with, std::string_view sql, std::string_view step, std::int64_t max_rows,
                                 const std::function<void(core::Statement&, std::int64_t)>& bind) {
    std::int64_t total = 0;
    while (total < max_rows) {
        // The last batch is cut to what the budget leaves: a limit of 2500 runs as 1000, 1000 and
        // 500, so the total never passes max_rows.
        const auto batch = std::min(max_rows - total, PRUNE_BATCH);
        auto deleted = with([&](core::SqliteStore::Conn& c) -> Result<std::int64_t> {
            auto st = c.statement(sql);
            if (!st) return fail(maint_error(step, st.error()));
            bind(**st, batch);
            if (auto r = (*st)->run(); !r) return fail(maint_error(step, r.error()));
            // changes() reports on the connection's latest write, so it is read while the lock is
            // still held; after that another writer could have replaced the number.
            return static_cast<std::int64_t>(c.db().changes());
        });
        if (!deleted) return std::unexpected(std::move(deleted.error()));
        // A batch that is not full does not end the loop. With 1200 matching rows and a larger
        // budget the rounds delete 1000, 200 and 0.
        if (*deleted == 0) break;
        total += *deleted;
    }
    return static_cast<std::uint64_t>(total);
}

// Steps through a listing: a row `read` refuses is skipped with the warning "<what>: <why>", and
// a failed step ends the listing with that warning and the rows gathered so far.
template <class Read>
auto read_rows_or_skip(core::Statement& st, std::string_view what, Read&& read) {
    using Row = typename std::invoke_result_t<Read&, const core::Statement&>::value_type;
    std::vector<Row> out;
    for (;;) {
        auto more = st.step();
        // The caller gets the shortened list as a success, so a listing may be incomplete and only
        // the log tells.
        if (!more) {
            log::emit(log::Level::Warn, MAINT_TARGET, fmt::format("{}: {}", what, more.error().message));
            break;
        }
        if (!*more) break;
        // The reader sees the statement as const: it may look at columns, while advancing stays
        // with this loop.
        auto row = read(std::as_const(st));
        if (!row) {
            log::emit(log::Level::Warn, MAINT_TARGET, fmt::format("{}: {}", what, row.error()));
            continue;
        }
        out.push_back(std::move(*row));
    }
    return out;
}

// SQLite lets a column of an ordinary table hold a value of another type than declared, so
// listings test the stored type before reading it as text.
bool is_text(const core::Statement& st, int column) { return st.column_type(column) == core::Statement::ColumnType::Text; }

}  // namespace

bool is_valid_federated_page_path(std::string_view p) { return is_safe_wiki_page_path(p); }

// Cleans three tables one after the other. Each has max_rows as its own budget, so one call may
// delete up to three times that many rows. When a later table fails, the deletions made before it
// are not undone and their counts are not returned, because only the error is. keep_history_days
// governs the history table alone; the other two use a fixed seven days.
Result<PruneCounts> WikiTrustStore::prune_retention(std::uint64_t keep_history_days, std::int64_t max_rows) {
    if (max_rows <= 0) return PruneCounts{};
    // One time is taken for all batches and tables, so the cutoffs do not move while the pruning
    // runs.
    const auto now = now_text();
    const auto modifier = seconds_back(keep_history_days * static_cast<std::uint64_t>(core::SECONDS_PER_DAY));
    // with is a member of the store; the lambda lets the free function prune_loop call it and take
    // the lock anew for each batch.
    auto with_conn = [this](auto&& f) { return with(std::forward<decltype(f)>(f)); };
    PruneCounts out;
    // Oldest rows go first, so when the budget runs out it is the newest of the expired rows that
    // remain. The inner SELECT carries the LIMIT because SQLite accepts one directly on DELETE
    // only when built with that option. Values are bound by parameter number, not by position in
    // the text: ?1 is the modifier, ?2 the batch size, ?3 the time.
    auto history = prune_loop(with_conn,
                              "DELETE FROM wiki_trust_history WHERE id IN (SELECT id FROM wiki_trust_history "
                              "WHERE ts < datetime(?3, ?1) ORDER BY ts ASC LIMIT ?2)",
                              "prune history", max_rows, [&](core::Statement& st, std::int64_t batch) { st.bind_all(modifier, batch, now); });
    if (!history) return std::unexpected(std::move(history.error()));
    out.history = *history;
    // The comparison is strict and by day: a row dated exactly seven days back is kept, one dated
    // eight days back goes.
    auto rate = prune_loop(with_conn,
                           "DELETE FROM wiki_trust_rate WHERE rowid IN (SELECT rowid FROM wiki_trust_rate "
                           "WHERE day < date(?2, '-7 days') LIMIT ?1)",
                           "prune rate", max_rows, [&](core::Statement& st, std::int64_t batch) { st.bind_all(batch, now); });
    if (!rate) return std::unexpected(std::move(rate.error()));
    out.rate = *rate;
    // The LEFT JOIN also yields cap rows whose page has no state row. Their last_signal_at is
    // NULL, as it is for a page that never recorded a signal, and both are deleted. A cap row
    // survives only while its page had a signal within seven days.
    auto cap = prune_loop(with_conn,
                          "DELETE FROM wiki_trust_conv_cap WHERE rowid IN (SELECT cc.rowid FROM wiki_trust_conv_cap cc "
                          "LEFT JOIN wiki_trust_state s ON s.page_path = cc.page_path AND s.agent_id = cc.agent_id "
                          "WHERE s.last_signal_at IS NULL OR s.last_signal_at < datetime(?2, '-7 days') LIMIT ?1)",
                          "prune conv_cap", max_rows, [&](core::Statement& st, std::int64_t batch) { st.bind_all(batch, now); });
    if (!cap) return std::unexpected(std::move(cap.error()));
    out.conv_cap = *cap;
    return out;
}

// Lists the agent's unlocked pages that are marked do_not_inject and whose age has reached the
// limit. The age is taken from the first of archive_due_at, last_signal_at and updated_at that is
// not NULL, so a later one counts only when those before it are missing. Nothing is changed here.
Result<std::vector<std::string>> WikiTrustStore::list_archive_candidates(std::string_view agent, std::uint64_t archive_age_days) {
    const auto now = now_text();
    const auto modifier = seconds_back(archive_age_days * static_cast<std::uint64_t>(core::SECONDS_PER_DAY));
    return with([&](Conn& c) -> Result<std::vector<std::string>> {
        auto st = c.statement(
            "SELECT page_path FROM wiki_trust_state WHERE agent_id = ?1 AND do_not_inject = 1 AND locked = 0 "
            "AND COALESCE(archive_due_at, last_signal_at, updated_at) <= datetime(?3, ?2)");
        if (!st) return fail(maint_error("list_archive_candidates prepare", st.error()));
        (*st)->bind_all(agent, modifier, now);
        return read_rows_or_skip(**st, "skip archive candidate row", [](const core::Statement& row) -> std::expected<std::string, std::string> {
            if (!is_text(row, 0)) return std::unexpected("page_path is not text");
            return row.column_text(0);
        });
    });
}

// Finds pages with enough negative signals in the window that were not corrected during the
// cooldown. With threshold 3, a window of 7 days and a cooldown of 24 hours, a page with 4
// negatives this week that was corrected 10 hours ago is left out; it returns after the 24 hours
// if at least 3 negatives still lie in the window. The cooldown rests on last_correction_at, which
// record_correction_audit writes.
Result<std::vector<std::pair<std::string, std::uint32_t>>> WikiTrustStore::query_history_aggregate(std::string_view agent, std::uint64_t window_days,
                                                                                                    std::uint32_t threshold,
                                                                                                    std::uint64_t cooldown_hours) {
    const auto now = now_text();
    const auto window = seconds_back(window_days * static_cast<std::uint64_t>(core::SECONDS_PER_DAY));
    const auto cooldown = seconds_back(cooldown_hours * 3600U);
    return with([&](Conn& c) -> Result<std::vector<std::pair<std::string, std::uint32_t>>> {
        // The LEFT JOIN keeps pages that have history but no state row. State is unique per page
        // and agent, as the upserts' conflict target requires, so the join cannot multiply history
        // rows and inflate the count. A threshold of 0 acts like 1, since a group exists only
        // where there is a row.
        auto st = c.statement(
            "SELECT h.page_path, COUNT(*) AS neg_count FROM wiki_trust_history h "
            "LEFT JOIN wiki_trust_state s ON s.page_path = h.page_path AND s.agent_id = h.agent_id "
            "WHERE h.agent_id = ?1 AND h.signal_kind = 'negative' AND h.ts >= datetime(?5, ?2) "
            "AND (s.last_correction_at IS NULL OR s.last_correction_at < datetime(?5, ?3)) "
            "GROUP BY h.page_path HAVING COUNT(*) >= ?4 ORDER BY neg_count DESC");
        if (!st) return fail(maint_error("query_history_aggregate prepare", st.error()));
        (*st)->bind_all(agent, window, cooldown, static_cast<std::int64_t>(threshold), now);
        using Pair = std::pair<std::string, std::uint32_t>;
        return read_rows_or_skip(**st, "skip history aggregate row", [](const core::Statement& row) -> std::expected<Pair, std::string> {
            if (!is_text(row, 0)) return std::unexpected("page_path is not text");
            // The count is brought into the 32-bit range first, so the cast below cannot wrap a
            // large value into a small one.
            const auto n = std::clamp<std::int64_t>(row.column_int(1), 0, std::numeric_limits<std::uint32_t>::max());
            return Pair{row.column_text(0), static_cast<std::uint32_t>(n)};
        });
    });
}

// Stamps the correction on the page's state and adds a history row, both in one transaction and
// with the same time, so that the cooldown and the audit trail agree.
Result<void> WikiTrustStore::record_correction_audit(std::string_view page, std::string_view agent, std::uint32_t neg_count) {
    const auto now = now_text();
    const auto trigger = fmt::format("auto_correct:neg_count={}", neg_count);
    return with([&](Conn& c) -> Result<void> {
        auto body = [&]() -> Result<void> {
            // A page without state gets a row with the default trust. For an existing row only the
            // two times change and its trust stays as it was.
            auto up = c.statement(
                "INSERT INTO wiki_trust_state(page_path, agent_id, trust, last_correction_at, updated_at) VALUES(?1, ?2, ?3, ?4, ?4) "
                "ON CONFLICT(page_path, agent_id) DO UPDATE SET last_correction_at = excluded.last_correction_at, "
                "updated_at = excluded.last_correction_at");
            if (!up) return fail(maint_error("record_correction_audit", up.error()));
            (*up)->bind_all(page, agent, config_.default_trust, now);
            if (auto r = (*up)->run(); !r) return fail(maint_error("record_correction_audit", r.error()));
            // The three zeros are fillers, as no trust moved. The kind 'corrected_tag' keeps this
            // row out of the negative count in query_history_aggregate.
            auto hist = c.statement(
                "INSERT INTO wiki_trust_history(ts, page_path, agent_id, old_trust, new_trust, applied_delta, trigger, conversation_id, "
                "composite_error, signal_kind) VALUES (?4, ?1, ?2, 0.0, 0.0, 0.0, ?3, NULL, NULL, 'corrected_tag')");
            if (!hist) return fail(maint_error("correction history", hist.error()));
            (*hist)->bind_all(page, agent, trigger, now);
            if (auto r = (*hist)->run(); !r) return fail(maint_error("correction history", r.error()));
            return {};
        };
        return c.transaction(body, [](const core::SqliteError& e) {
            // Separates a transaction that could not begin from the other transaction errors,
            // which are reported under the commit step. Errors raised inside the body already
            // carry their own step.
            return maint_error(e.op == core::SqliteOp::Begin ? "correction txn" : "correction commit", e);
        });
    });
}

// Seeds trust rows from the pages of every agent directory that has a "wiki" subdirectory; the
// directory's name serves as the agent id. Each agent has its own transaction, so an error stops
// the run but leaves the agents before it seeded. Running it again adds only what is missing.
Result<BootstrapCounts> WikiTrustStore::bootstrap_from_wiki(const std::filesystem::path& agents_dir) {
    std::error_code ec;
    std::filesystem::directory_iterator it(agents_dir, ec);
    if (ec) return fail(Error::memory(fmt::format("read agents_dir {}: {}", agents_dir.string(), ec.message())));
    const auto now = now_text();
    BootstrapCounts counts;
    for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code sec;
        if (!it->is_directory(sec)) continue;
        const auto agent = it->path().filename().string();
        const auto wiki_dir = it->path() / "wiki";
        if (!std::filesystem::exists(wiki_dir, sec)) continue;
        // The pages are listed before the store's lock is taken, so reading the files does not
        // hold up signal writers. An agent whose listing fails or is empty is passed over and does
        // not show in the counts.
        auto pages = WikiStore(wiki_dir).list_pages();
        if (!pages || pages->empty()) continue;
        auto seeded = with([&](Conn& c) -> Result<void> {
            auto body = [&]() -> Result<void> {
                for (const auto& p : *pages) {
                    // OR IGNORE leaves an existing row alone, so trust learned from signals is not
                    // reset to the page's front matter.
                    auto st = c.statement(
                        "INSERT OR IGNORE INTO wiki_trust_state(page_path, agent_id, trust, do_not_inject, updated_at) "
                        "VALUES (?1, ?2, ?3, ?4, ?5)");
                    if (!st) return fail(maint_error("bootstrap insert", st.error()));
                    (*st)->bind_all(p.path, agent, static_cast<double>(p.trust), p.do_not_inject, now);
                    if (auto r = (*st)->run(); !r) return fail(maint_error("bootstrap insert", r.error()));
                    // An ignored insert reports 0 changes. This has to be read right after run(),
                    // before another write replaces the number.
                    if (c.db().changes() > 0) ++counts.inserted;
                    else ++counts.skipped;
                }
                return {};
            };
            return c.transaction(body, [](const core::SqliteError& e) {
                return maint_error(e.op == core::SqliteOp::Begin ? "bootstrap txn" : "bootstrap commit", e);
            });
        });
        if (!seeded) return std::unexpected(std::move(seeded.error()));
    }
    return counts;
}

Result<std::vector<FederatedTrustUpdate>> WikiTrustStore::export_federated(core::Timestamp since) {
    // Brings the time into the form that SQLite's datetime() writes, because updated_at is
    // compared as text. The fraction is dropped, the "T" at index 10 becomes a space and the
    // trailing "Z" goes. With the "T" left in, rows of the same day would sort before it whatever
    // their hour.
    auto since_text = core::to_rfc3339(std::chrono::floor<std::chrono::seconds>(since), core::SecondsFormat::Secs, true);
    since_text[10] = ' ';
    since_text.pop_back();
    // Stands in for an updated_at that cannot be parsed, so such a row is exported as if changed
    // now.
    const auto fallback = clock_();
    return with([&](Conn& c) -> Result<std::vector<FederatedTrustUpdate>> {
        auto st = c.statement(
            "SELECT page_path, agent_id, trust, do_not_inject, updated_at, last_signal_at FROM wiki_trust_state "
            "WHERE updated_at > ?1 AND locked = 0 ORDER BY updated_at ASC");
        if (!st) return fail(maint_error("export prepare", st.error()));
        (*st)->bind(1, since_text);
        return read_rows_or_skip(**st, "skip federated export row", [&](const core::Statement& s) -> std::expected<FederatedTrustUpdate, std::string> {
            using T = core::Statement::ColumnType;
            // An Integer trust is accepted beside Float, so a whole 0 or 1 stored that way is
            // still exported. A row of other types is skipped with a warning, and the export goes
            // on.
            if (!is_text(s, 0) || !is_text(s, 1) || !is_text(s, 4) || (s.column_type(2) != T::Float && s.column_type(2) != T::Integer) ||
                s.column_type(3) != T::Integer)
                return std::unexpected("a column holds a value of an unexpected type");
            FederatedTrustUpdate u;
            u.page_path = s.column_text(0);
            u.agent_id = s.column_text(1);
            u.trust = static_cast<float>(s.column_double(2));
            u.do_not_inject = s.column_int(3) != 0;
            u.updated_at = parse_sqlite_dt(s.column_text(4)).value_or(fallback);
            // A missing or unreadable last signal does not reject the row; the field is just left
            // without a time.
            if (auto t = s.column_opt_text(5)) u.last_signal_at = parse_sqlite_dt(*t);
            return u;
        });
    });
}

// Merges updates from elsewhere into the local state and returns how many were applied. Invalid,
// locked and outdated entries are skipped without failing the call, whereas a database error ends
// it with an error in place of the count. Each applied entry writes a state row and a history row.
Result<std::size_t> WikiTrustStore::import_federated(std::span<const FederatedTrustUpdate> updates) {
    const auto now = now_text();
    const auto now_instant = clock_();
    return with([&](Conn& c) -> Result<std::size_t> {
        auto body = [&]() -> Result<std::size_t> {
            std::size_t applied = 0;
            for (const auto& u : updates) {
                if (!is_valid_federated_page_path(u.page_path) || !core::is_valid_agent_id(u.agent_id)) {
                    log::emit(log::Level::Warn, MAINT_TARGET, "federation: rejecting update with invalid path/agent_id",
                              {{"page", u.page_path}, {"agent", u.agent_id}});
                    continue;
                }
                auto read = c.statement("SELECT trust, do_not_inject, locked, updated_at FROM wiki_trust_state WHERE page_path = ?1 AND agent_id = ?2");
                if (!read) return fail(maint_error("import read", read.error()));
                (*read)->bind_all(u.page_path, u.agent_id);
                auto row = (*read)->step();
                if (!row) return fail(maint_error("import read", row.error()));
                // NaN has to be caught first, because std::clamp compares and would let it
                // through. Infinities are clamped to 0 or 1.
                const float remote = std::isnan(u.trust) ? 0.0F : std::clamp(u.trust, 0.0F, 1.0F);
                // These values hold when there is no local row: the remote trust is taken as it
                // is, and the history shows the default as the old value.
                float old_trust = static_cast<float>(config_.default_trust);
                float new_trust = remote;
                bool dni = u.do_not_inject;
                if (*row) {
                    // A locked row is never altered by an import, however new the update is.
                    if ((*read)->column_int(2) != 0) continue;
                    // A local time that cannot be parsed counts as now, so the local row wins over
                    // any update dated earlier.
                    const auto local_at = parse_sqlite_dt((*read)->column_text(3)).value_or(now_instant);
                    // The newer side wins, and equal times go on to the merge. The upsert stamps
                    // the row with the import time instead of the update's own, so the same update
                    // arriving later is older than the row and is not averaged in a second time.
                    // The same holds for two entries for one page within a call.
                    if (local_at > u.updated_at) continue;
                    old_trust = static_cast<float>((*read)->column_double(0));
                    // A remote 0.8 and a local 0.4 meet at 0.6, and the history records a delta of
                    // 0.2.
                    new_trust = std::clamp((remote + old_trust) / 2.0F, 0.0F, 1.0F);
                    // Either side can set the flag and neither can clear it: once a local row is
                    // marked do_not_inject, an import leaves it marked.
                    dni = (*read)->column_int(1) != 0 || u.do_not_inject;
                }
                // Columns not named here, such as last_signal_at and last_correction_at, keep
                // their local values on an existing row.
                auto up = c.statement(
                    "INSERT INTO wiki_trust_state(page_path, agent_id, trust, do_not_inject, updated_at) VALUES (?1, ?2, ?3, ?4, ?5) "
                    "ON CONFLICT(page_path, agent_id) DO UPDATE SET trust = excluded.trust, do_not_inject = excluded.do_not_inject, "
                    "updated_at = excluded.updated_at");
                if (!up) return fail(maint_error("import upsert", up.error()));
                (*up)->bind_all(u.page_path, u.agent_id, static_cast<double>(new_trust), dni, now);
                if (auto r = (*up)->run(); !r) return fail(maint_error("import upsert", r.error()));
                auto hist = c.statement(
                    "INSERT INTO wiki_trust_history(ts, page_path, agent_id, old_trust, new_trust, applied_delta, trigger, conversation_id, "
                    "composite_error, signal_kind) VALUES (?6, ?1, ?2, ?3, ?4, ?5, 'federated_import', NULL, NULL, 'federated')");
                if (!hist) return fail(maint_error("import audit", hist.error()));
                (*hist)->bind_all(u.page_path, u.agent_id, static_cast<double>(old_trust), static_cast<double>(new_trust),
                                  static_cast<double>(new_trust - old_trust), now);
                if (auto r = (*hist)->run(); !r) return fail(maint_error("import audit", r.error()));
                ++applied;
            }
            return applied;
        };
        return c.transaction(body, [](const core::SqliteError& e) {
            return maint_error(e.op == core::SqliteOp::Begin ? "import txn" : "import commit", e);
        });
    });
}

}  // namespace vellomar::memory::wiki
