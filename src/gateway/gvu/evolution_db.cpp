/*
 * Holds the table and index definitions of the evolution database and the two steps that make it
 * usable: opening a connection, then running the definitions on it. The steps are separate, so a
 * caller with a fresh file must run the second before touching any table.
 */
#include "gateway/gvu/evolution_db.hpp"

namespace vellomar::gateway::gvu {

// The header's extern declaration gives this const external linkage; without that include it would
// be local to this source file. Since each statement is skipped when its table or index exists,
// editing a column here changes new files only. The proposal_id column is plain text with no
// foreign key, so the database does not check that the proposal exists.
const std::string_view EVOLUTION_SCHEMA = R"SQL(
CREATE TABLE IF NOT EXISTS soul_versions (
    version_id TEXT PRIMARY KEY,
    agent_id TEXT NOT NULL,
    soul_hash TEXT NOT NULL,
    soul_summary TEXT NOT NULL,
    applied_at TEXT NOT NULL,
    observation_end TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'observing',
    pre_metrics_json TEXT NOT NULL,
    post_metrics_json TEXT,
    proposal_id TEXT NOT NULL,
    rollback_diff TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_versions_agent ON soul_versions(agent_id);
CREATE INDEX IF NOT EXISTS idx_versions_status ON soul_versions(status);
CREATE TABLE IF NOT EXISTS evolution_proposals (
    id TEXT PRIMARY KEY,
    agent_id TEXT NOT NULL,
    proposal_type TEXT NOT NULL,
    content TEXT NOT NULL,
    rationale TEXT NOT NULL,
    generation INTEGER DEFAULT 1,
    status TEXT NOT NULL DEFAULT 'generating',
    trigger_context TEXT,
    created_at TEXT NOT NULL,
    resolved_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_proposals_agent ON evolution_proposals(agent_id);
CREATE INDEX IF NOT EXISTS idx_proposals_status ON evolution_proposals(status);
CREATE TABLE IF NOT EXISTS deferred_gvu (
    id TEXT PRIMARY KEY,
    agent_id TEXT NOT NULL,
    gradients_json TEXT NOT NULL,
    retry_after TEXT NOT NULL,
    retry_count INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending'
);
CREATE INDEX IF NOT EXISTS idx_deferred_agent ON deferred_gvu(agent_id, status);
CREATE TABLE IF NOT EXISTS gvu_experiment_log (
    id TEXT PRIMARY KEY,
    agent_id TEXT NOT NULL,
    timestamp TEXT NOT NULL,
    generations_used INTEGER NOT NULL,
    generations_budget INTEGER NOT NULL,
    duration_secs REAL NOT NULL,
    outcome TEXT NOT NULL,
    description TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_experiment_agent_time ON gvu_experiment_log(agent_id, timestamp DESC);
CREATE TABLE IF NOT EXISTS mistakes (
    id TEXT PRIMARY KEY,
    agent_id TEXT NOT NULL,
    timestamp TEXT NOT NULL,
    category TEXT NOT NULL,
    session_id TEXT NOT NULL,
    input_summary TEXT NOT NULL,
    agent_response_summary TEXT NOT NULL DEFAULT '',
    what_went_wrong TEXT NOT NULL,
    ground_truth TEXT,
    gradient_json TEXT NOT NULL,
    resolved INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_mistake_agent ON mistakes(agent_id, resolved, timestamp DESC);
)SQL";

core::SqliteResult<core::Db> open_evolution_db(const std::filesystem::path& path) { return core::Db::open(path); }

// Can be repeated on a file that already has the tables, leaving their rows alone.
core::SqliteResult<void> create_evolution_tables(core::Db& db) {
    // The guard needs a name: it then lives until the function returns, after exec has finished,
    // while an unnamed temporary would be gone before the batch started.
    const core::Db::UnsyncedWrites unsynced(db);
    return db.exec(EVOLUTION_SCHEMA);
}

}  // namespace vellomar::gateway::gvu
