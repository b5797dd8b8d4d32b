// Who copies a WAL back into its database file. SQLite's own rule runs that checkpoint inside the
// commit that takes the WAL past 1,000 pages, on the committing thread, with two syncs: in a
// process that answers people (the gateway), that thread is serving a reply. Every connection
// Db::open makes hands that checkpoint here instead: while the background is started, a
// thread of its own runs it (passive: it blocks no reader and no writer) and the commit goes on;
// otherwise, or once the WAL is past WAL_BOUND_PAGES because the background has fallen behind, the
// commit runs it itself, as SQLite would (after the one the background may be running).
#pragma once

#include <cstdint>

struct sqlite3;

namespace vellomar::core::wal_checkpoints {

// The WAL's size, in pages, at which a checkpoint is due (SQLite's default).
inline constexpr int WAL_CHECKPOINT_PAGES = 1000;
// Past this the committing thread checkpoints on its own, whatever the background does.
inline constexpr int WAL_BOUND_PAGES = 8000;

// From now on due checkpoints run on the background thread, started at the first one.
void start_background();
// No background checkpoint starts after this returns; one running is waited for. Commits
// checkpoint themselves again.
void stop_background();
// How many checkpoints the background has run since the process started.
std::uint64_t background_runs();

// For Db: the connection's due checkpoints go the way above (replacing SQLite's own rule), or,
// while `on` is false, run nowhere on this connection.
void watch(sqlite3* db, bool on = true);

}  // namespace vellomar::core::wal_checkpoints
