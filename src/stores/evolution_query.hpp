// The audit index: a rebuildable SQLite cache (audit_index.db in the home) over the daily audit
// files, which stay the record of truth. Every reader opens an index, syncs the lines appended
// since the last sync, then queries: the audit-trail and reliability MCP tools, the dashboard's
// audit methods, /api/reliability/summary and the weekly report. Gateway and MCP server
// processes sync the same file at once; a line is never indexed twice.
#pragma once

#include "core/sqlite_store.hpp"
#include "stores/evolution_logger.hpp"
#include "stores/evolution_schema.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vellomar::stores::evolution {

inline constexpr std::string_view AUDIT_INDEX_FILE = "audit_index.db";

struct AuditQueryFilter {
    std::optional<std::string> agent_id;
    std::optional<std::string> event_type;
    std::optional<std::string> outcome;
    std::optional<std::string> skill_id;
    std::optional<std::string> since;  // timestamp >= since (RFC 3339 text, compared as text)
    std::optional<std::string> until;  // timestamp < until
    std::optional<std::int64_t> limit;   // 100 when absent, else 1..1000
    std::optional<std::int64_t> offset;  // 0 when absent, else 0..1000000
};

struct AuditQueryResult {
    std::vector<AuditEvent> events;  // oldest first
    std::int64_t total = 0;          // every row matching the filter, whatever the page
    std::int64_t limit = 0;
    std::int64_t offset = 0;
};

struct AuditQueryError {
    std::string column;
    std::string to_string() const;
};

struct FilterClause {
    std::string where;                // "" or "WHERE a = ? AND ..."
    std::vector<std::string> params;  // bound in order, as text
};

// Only the allowlisted columns are ever named; values are bound, never spliced into the SQL.
std::expected<FilterClause, AuditQueryError> build_filter_clause(const AuditQueryFilter& filter);

std::int64_t effective_limit(std::optional<std::int64_t> limit);
std::int64_t effective_offset(std::optional<std::int64_t> offset);

// One row of the page query turned back into an event; none for an unknown type or outcome.
// Metadata that is not JSON reads as an empty object.
struct RawAuditRow {
    std::string timestamp, event_type, agent_id;
    std::optional<std::string> skill_id;
    std::optional<std::int64_t> generation;
    std::string outcome;
    std::optional<std::string> trigger_signal;
    std::string metadata;
};
std::optional<AuditEvent> raw_to_audit_event(const RawAuditRow& row);

class AuditEventIndex {
public:
    // audit_index.db in `dir` (which must exist); the audit files are read from resolve_default_dir().
    static std::expected<AuditEventIndex, std::string> open(const std::filesystem::path& dir);
    static std::expected<AuditEventIndex, std::string> open(const std::filesystem::path& dir,
                                                            std::filesystem::path events_dir, Clock clock = core::now_utc);

    // Indexes the complete lines appended since the last sync; returns how many rows it
    // inserted. Each file is synced in its own BEGIN IMMEDIATE transaction that reads how far
    // the index got, so concurrent syncs (other instances, other processes) never index a line
    // twice. A line still being written (no line feed yet) waits for the next sync.
    std::expected<std::uint64_t, std::string> sync_from_files();
    // (file name, path) of the audit files, sorted by name.
    std::expected<std::vector<std::pair<std::string, std::filesystem::path>>, std::string> collect_jsonl_files() const;
    std::expected<AuditQueryResult, std::string> query(const AuditQueryFilter& filter);

    const std::filesystem::path& events_dir() const { return events_dir_; }
    const std::filesystem::path& db_path() const { return db_path_; }
    const Clock& clock() const { return clock_; }
    core::SqliteStore& store() { return *store_; }

private:
    AuditEventIndex(std::unique_ptr<core::SqliteStore> store, std::filesystem::path events_dir,
                    std::filesystem::path db_path, Clock clock);

    std::unique_ptr<core::SqliteStore> store_;
    std::filesystem::path events_dir_;
    std::filesystem::path db_path_;
    Clock clock_;
};

}  // namespace vellomar::stores::evolution
