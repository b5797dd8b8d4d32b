/*
 * Stores agents' mistakes as rows of a SQLite table and reads the open ones back in order of
 * importance. Once constructed, a notebook holds only the database path, so recording and querying
 * share state through the file alone. The hallucination helper fills in an entry and passes it to
 * the general record call, which makes room for it by deleting old rows. Writers return failures
 * as text, while a query hands back whatever it could read. The timestamp, category and gradient
 * are stored as text, so the writing and reading sides must agree on their forms.
 */
#include "gateway/gvu/mistake_notebook.hpp"

#include "core/log.hpp"
#include "core/sqlite.hpp"
#include "core/sqlite_store.hpp"
#include "core/uuid.hpp"
#include "gateway/gvu/evolution_db.hpp"

#include <fmt/core.h>

#include <chrono>

namespace vellomar::gateway::gvu {

namespace {

constexpr std::string_view MISTAKE_NOTEBOOK_TARGET = "vellomar_gateway::gvu::mistake_notebook";

// Turns the open error into the plain text the notebook's methods return or log; on success the
// caller owns the connection.
std::expected<core::Db, std::string> open_notebook_db(const std::filesystem::path& path) {
    auto db = open_evolution_db(path);
    if (!db) return std::unexpected(fmt::format("SQLite open: {}", db.error().message));
    return std::move(*db);
}

// Column numbers follow the SELECT list in query_by_agent, so a column added or moved there must
// be renumbered here. The two columns that can fail to parse are read first, and either failure
// drops the row instead of ending the query.
std::optional<MistakeEntry> read_mistake_row(const core::Statement& st) {
    // Read ahead of everything else so that both warnings can name the row.
    const auto id = st.column_text(0);
    MistakeEntry e;
    const auto stamp_text = st.column_text(2);
    const auto stamp = core::parse_rfc3339(stamp_text);
    if (!stamp) {
        log::warn(MISTAKE_NOTEBOOK_TARGET, "MistakeEntry '{}': bad timestamp: {}", id,
                  fmt::format("not an RFC 3339 time: {}", stamp_text));
        return std::nullopt;
    }
    auto gradient = parse_text_gradient(st.column_text(9));
    if (!gradient) {
        log::warn(MISTAKE_NOTEBOOK_TARGET, "MistakeEntry '{}': gradient deserialization failed: {}", id, gradient.error());
        return std::nullopt;
    }
    e.id = id;
    e.agent_id = st.column_text(1);
    e.timestamp = *stamp;
    e.category = mistake_category_from(st.column_text(3));
    e.session_id = st.column_text(4);
    e.input_summary = st.column_text(5);
    e.agent_response_summary = st.column_text(6);
    e.what_went_wrong = st.column_text(7);
    // Ground truth is optional in an entry, so this column is read as an optional text rather than
    // a plain one.
    e.ground_truth = st.column_opt_text(8);
    e.gradient = std::move(*gradient);
    e.resolved = st.column_int(10) != 0;
    return e;
}

}  // namespace

MistakeNotebook::MistakeNotebook(std::filesystem::path db_path) : db_path_(std::move(db_path)) {
    // The parameter has already been moved into the member, so the body must open db_path_ and not
    // db_path.
    auto db = open_notebook_db(db_path_);
    std::string failure;
    if (!db) failure = db.error();
    else if (auto made = create_evolution_tables(*db); !made) failure = fmt::format("Init mistakes table: {}", made.error().message);
    if (!failure.empty()) log::warn(MISTAKE_NOTEBOOK_TARGET, "Failed to init mistake_notebook table: {}", failure);
}

std::expected<void, std::string> MistakeNotebook::record(const MistakeEntry& entry) {
    auto db = open_notebook_db(db_path_);
    if (!db) return std::unexpected(db.error());
    const auto gradient = to_json_text(entry.gradient);
    // Rows are compared with this cutoff as text, which matches time order only while both sides
    // come from core::to_rfc3339. At noon UTC on 31 March it is noon on 1 March.
    const auto cutoff = core::to_rfc3339(core::now_utc() - std::chrono::seconds(RESOLVED_MISTAKE_RETENTION_SECS));
    using Step = std::expected<void, std::string>;
    // Insert and eviction commit together, so no reader ever sees an agent past its cap for
    // longer than the transaction and a failed eviction leaves no half-applied call.
    return core::transaction(
        *db,
        [&]() -> Step {
            // OR REPLACE overwrites a row that clashes on a unique column instead of failing the
            // insert.
            auto insert = db->prepare(
                "INSERT OR REPLACE INTO mistakes (id, agent_id, timestamp, category, session_id, input_summary, "
                "agent_response_summary, what_went_wrong, ground_truth, gradient_json, resolved) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
            if (!insert) return std::unexpected(fmt::format("Insert mistake: {}", insert.error().message));
            // The values bind by position to ?1 through ?11 and must stay in the order of the
            // column list above.
            insert->bind_all(entry.id, entry.agent_id, core::to_rfc3339(entry.timestamp), to_string(entry.category),
                             entry.session_id, entry.input_summary, entry.agent_response_summary, entry.what_went_wrong,
                             entry.ground_truth, gradient, entry.resolved ? 1 : 0);
            if (auto done = insert->step(); !done) return std::unexpected(fmt::format("Insert mistake: {}", done.error().message));
            // SQLite accepts OFFSET only after LIMIT, and LIMIT -1 means no limit, so the inner
            // query yields every open row beyond the newest 50. With 52 open rows the two oldest
            // go. The order is by the entry's own timestamp, not by insertion, so an entry stamped
            // earlier than 50 other open ones is itself removed here.
            auto evict = db->prepare(
                "DELETE FROM mistakes WHERE id IN ( SELECT id FROM mistakes WHERE agent_id = ?1 AND resolved = 0 "
                "ORDER BY timestamp DESC LIMIT -1 OFFSET ?2 )");
            if (!evict) return std::unexpected(fmt::format("Evict overflow: {}", evict.error().message));
            evict->bind_all(entry.agent_id, static_cast<std::int64_t>(MAX_OPEN_MISTAKES));
            if (auto done = evict->step(); !done) return std::unexpected(fmt::format("Evict overflow: {}", done.error().message));
            // The purge is housekeeping: a failure here must not cost the mistake just recorded.
            if (auto purge = db->prepare("DELETE FROM mistakes WHERE agent_id = ?1 AND resolved = 1 AND timestamp < ?2")) {
                purge->bind_all(entry.agent_id, cutoff);
                (void)purge->step();
            }
            return {};
        },
        [](core::SqliteError e) { return fmt::format("Insert mistake: {}", e.message); });
}

// Builds the whole entry from fixed wording around the action and tool names, so no model is
// needed to describe the mistake. For action 'send' and tool 'mail_send' the text reads: Agent
// claimed 'send' but never called MCP tool 'mail_send'.
std::expected<void, std::string> MistakeNotebook::record_hallucination(std::string_view agent_id, std::string_view session_id,
                                                                       std::string_view action, std::string_view tool,
                                                                       std::string_view response_summary) {
    MistakeEntry e;
    e.id = core::uuid_v4();
    e.agent_id = agent_id;
    e.session_id = session_id;
    e.timestamp = core::now_utc();
    e.category = MistakeCategory::Hallucination;
    e.input_summary = "(dispatcher task)";
    e.agent_response_summary = response_summary;
    e.what_went_wrong = fmt::format("Agent claimed '{}' but never called MCP tool '{}'", action, tool);
    e.ground_truth = fmt::format("Must call '{}' MCP tool to perform this action", tool);
    // The gradient carries the correction as an instruction for the SOUL.md section named here;
    // record stores it as JSON beside the plain texts.
    e.gradient = TextGradient::blocking(
        "action_claim_verifier", "SOUL.md — 工具使用原則", fmt::format("Agent fabricated action '{}' without tool call.", action),
        fmt::format("Add explicit constraint: '{}' action MUST be performed via '{}' MCP tool call. Never claim completion "
                    "without tool confirmation.",
                    action, tool));
    return record(e);
}

// A failed open or prepare gives an empty list, which a caller cannot tell from an agent without
// open mistakes.
std::vector<MistakeEntry> MistakeNotebook::query_by_agent(std::string_view agent_id, std::uint32_t limit) {
    auto db = open_notebook_db(db_path_);
    if (!db) {
        log::warn(MISTAKE_NOTEBOOK_TARGET, "MistakeNotebook query failed: {}", db.error());
        return {};
    }
    // The CASE compares the texts that record stored through to_string of the category, so
    // renaming a category there without changing this list would sort it last.
    auto st = db->prepare(
        "SELECT id, agent_id, timestamp, category, session_id, input_summary, agent_response_summary, what_went_wrong, "
        "ground_truth, gradient_json, resolved FROM mistakes WHERE agent_id = ?1 AND resolved = 0 ORDER BY CASE category "
        "WHEN 'safety' THEN 0 WHEN 'hallucination' THEN 1 WHEN 'factual' THEN 2 WHEN 'capability' THEN 3 ELSE 4 END, "
        "timestamp DESC LIMIT ?2");
    if (!st) {
        log::warn(MISTAKE_NOTEBOOK_TARGET, "MistakeNotebook prepare failed: {}", st.error().message);
        return {};
    }
    // Widening the unsigned limit to 64 bits keeps large values from turning negative, which
    // SQLite would take as no limit.
    st->bind_all(agent_id, static_cast<std::int64_t>(limit));
    std::vector<MistakeEntry> out;
    for (;;) {
        auto more = st->step();
        if (!more || !*more) break;
        // LIMIT has already counted this row, so each unreadable one makes the result shorter and
        // no later row takes its place.
        if (auto e = read_mistake_row(*st)) out.push_back(std::move(*e));
    }
    return out;
}

}  // namespace vellomar::gateway::gvu
