/*
 * Keeps a SQLite index of the audit directory's JSON-lines files and answers filtered, paged
 * queries from it. sync_from_files() lists the files, works out for each where the last sync
 * stopped, parses the complete lines after that point and inserts them in one transaction with the
 * new position. query() reads the database alone, so events appended since the last sync are not
 * in its answer. The audit_index table holds the events; indexed_files holds each file's position,
 * in lines and in bytes, which later syncs resume from.
 */
#include "stores/evolution_query.hpp"

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellomar::stores::evolution {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view QUERY_TARGET = "vellomar_gateway::evolution_events::query";

// audit_index has no unique key over an event's content, so the table itself does not stop a line
// from being stored twice. That rests on the progress in indexed_files, which is written in the
// same transaction as the rows.
constexpr std::string_view INDEX_TABLES = R"(
CREATE TABLE IF NOT EXISTS audit_index (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    timestamp TEXT NOT NULL,
    event_type TEXT NOT NULL,
    agent_id TEXT NOT NULL,
    skill_id TEXT,
    generation INTEGER,
    outcome TEXT NOT NULL,
    trigger_signal TEXT,
    metadata TEXT NOT NULL DEFAULT '{}',
    source_file TEXT NOT NULL
);
-- Track which files (and how many lines) have been indexed.
CREATE TABLE IF NOT EXISTS indexed_files (
    filename TEXT PRIMARY KEY,
    lines_indexed INTEGER NOT NULL DEFAULT 0,
    last_synced_at TEXT NOT NULL
);
)";

// Where the consumed lines end in the file, so a sync reads only what was appended since.
constexpr core::Migration INDEX_MIGRATIONS[] = {{"indexed_files", "bytes_indexed INTEGER"}};

constexpr std::string_view INDEX_INDEXES = R"(
CREATE INDEX IF NOT EXISTS idx_audit_ts ON audit_index(timestamp);
CREATE INDEX IF NOT EXISTS idx_audit_agent ON audit_index(agent_id);
CREATE INDEX IF NOT EXISTS idx_audit_event_type ON audit_index(event_type);
CREATE INDEX IF NOT EXISTS idx_audit_outcome ON audit_index(outcome);
CREATE INDEX IF NOT EXISTS idx_audit_skill ON audit_index(skill_id) WHERE skill_id IS NOT NULL;
)";

// bytes_indexed is not in the table text above and comes in through the migration, so rows written
// before the column existed hold NULL there.
constexpr core::Schema INDEX_SCHEMA{INDEX_TABLES, INDEX_MIGRATIONS, INDEX_INDEXES};

// A column name cannot be bound as a parameter and is formatted into the SQL text, so it has to be
// on this list first. A new filter column needs an entry here as well as an add() call in
// build_filter_clause().
constexpr std::string_view ALLOWED_FILTER_COLS[] = {"agent_id", "event_type", "outcome", "skill_id", "timestamp"};

constexpr std::string_view SELECT_PROGRESS = "SELECT lines_indexed, bytes_indexed FROM indexed_files WHERE filename = ?1";
constexpr std::string_view INSERT_EVENT =
    "INSERT INTO audit_index (timestamp, event_type, agent_id, skill_id, generation, outcome, trigger_signal, "
    "metadata, source_file) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
// One row per file: the first sync inserts it, later ones overwrite it. The counts are totals from
// the start of the file, not increments.
constexpr std::string_view UPSERT_PROGRESS =
    "INSERT INTO indexed_files (filename, lines_indexed, last_synced_at, bytes_indexed) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT(filename) DO UPDATE SET lines_indexed = ?2, last_synced_at = ?3, bytes_indexed = ?4";

// 4 MiB per read. A longer line still comes through whole, as its pieces gather in carry.
constexpr std::size_t READ_CHUNK = std::size_t{4} << 20;

// How far a file has been indexed. lines includes blank and malformed lines; bytes is empty when
// no offset was recorded, and then lines alone decides where to resume.
struct Progress {
    std::int64_t lines = 0;
    std::optional<std::int64_t> bytes;
};

// Closes the descriptor on every way out of the scope that holds it. It must not be copied, since
// each copy would close the same number.
struct FileFd {
    int fd;
    ~FileFd() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads [from, end of file) in chunks and hands each complete line (without its line feed and
// one carriage return) and its length in the file to `on_line`; a last segment without a line
// feed is left for later.
// Returns the offset just past the last complete line, or an error text.
template <class OnLine>
std::expected<std::uint64_t, std::string> for_each_complete_line(int fd, std::uint64_t from, OnLine&& on_line) {
    // Holds the start of a line that ran past the end of a chunk. If one read ends in "ab" and the
    // next starts with "c" and a line feed, carry is "ab" and the line passed on is "abc" with
    // length 4.
    std::string carry;
    std::string chunk(READ_CHUNK, '\0');
    std::uint64_t pos = from;
    std::uint64_t consumed = from;
    for (;;) {
        // pread takes its own offset and leaves the descriptor's position alone, so the helpers
        // here can read one descriptor from different places in turn.
        ssize_t n = ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(pos));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
        if (n == 0) break;
        pos += static_cast<std::uint64_t>(n);
        std::string_view data(chunk.data(), static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (;;) {
            auto nl = data.find('\n', start);
            if (nl == std::string_view::npos) break;
            std::string_view line = data.substr(start, nl - start);
            if (!carry.empty()) {
                carry.append(line);
                line = carry;
            }
            // Measured before the carriage return is dropped, because offsets have to match the
            // file: "abc" with a carriage return and a line feed counts 5 bytes but is passed on
            // as 3.
            const std::uint64_t length = line.size() + 1;
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            // The view points into chunk or carry, both of which are reused, so on_line must copy
            // whatever it wants to keep.
            on_line(line, length);
            consumed += length;
            carry.clear();
            start = nl + 1;
        }
        // What follows the last line feed waits for the next read. At the end of the file it is
        // not counted in consumed, so a line still being written is read whole by a later sync.
        carry.append(data.substr(start));
    }
    return consumed;
}

// The offset just past the first `lines` line feeds: for rows written before the index kept
// byte offsets, or a file that changed under them.
std::expected<std::uint64_t, std::string> offset_of_line(int fd, std::int64_t lines) {
    std::uint64_t pos = 0, at = 0;
    std::int64_t count = 0;
    std::string buf(READ_CHUNK, '\0');
    // For the lines "a", "bb" and "c", each ended by a line feed, lines = 2 stops at the feed at
    // offset 4 and gives 5. With lines = 0 the loop does not run and the result is 0.
    while (count < lines) {
        ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(pos));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
        if (n == 0) break;
        for (ssize_t i = 0; i < n && count < lines; ++i) {
            if (buf[static_cast<std::size_t>(i)] == '\n') {
                ++count;
                at = pos + static_cast<std::uint64_t>(i) + 1;
            }
        }
        pos += static_cast<std::uint64_t>(n);
    }
    // A file rewritten shorter keeps its old count: lines are indexed again only past it.
    if (count < lines) return std::uint64_t{UINT64_MAX};
    return at;
}

// Tells whether a line can start at offset: 0 qualifies, any other value needs a line feed in the
// byte before it. A failed or empty read counts as no, which sends resume_offset() on to the line
// count.
bool ends_a_line(int fd, std::uint64_t offset) {
    if (offset == 0) return true;
    char c = 0;
    return ::pread(fd, &c, 1, static_cast<off_t>(offset - 1)) == 1 && c == '\n';
}

}  // namespace

std::string AuditQueryError::to_string() const {
    return fmt::format("invalid filter column \"{}\": not in ALLOWED_FILTER_COLS allowlist", column);
}

// Without a limit the page size is 100. Given values are pulled into range, not refused: 0 becomes
// 1 and 5000 becomes 1000.
std::int64_t effective_limit(std::optional<std::int64_t> limit) { return limit ? std::clamp<std::int64_t>(*limit, 1, 1000) : 100; }

std::int64_t effective_offset(std::optional<std::int64_t> offset) {
    return offset ? std::clamp<std::int64_t>(*offset, 0, 1'000'000) : 0;
}

// Builds the WHERE text and its values side by side, so the order of the question marks is the
// order of params. With agent_id and until set it gives "WHERE agent_id = ? AND timestamp < ?" and
// two values; with no filter set no condition is added and params stays empty.
std::expected<FilterClause, AuditQueryError> build_filter_clause(const AuditQueryFilter& filter) {
    FilterClause out;
    std::vector<std::string> conditions;
    auto add = [&](std::string_view column, std::string_view op, const std::optional<std::string>& value)
        -> std::optional<AuditQueryError> {
        if (!value) return std::nullopt;
        if (std::find(std::begin(ALLOWED_FILTER_COLS), std::end(ALLOWED_FILTER_COLS), column) ==
            std::end(ALLOWED_FILTER_COLS)) {
            return AuditQueryError{std::string(column)};
        }
        conditions.push_back(fmt::format("{} {} ?", column, op));
        out.params.push_back(*value);
        return std::nullopt;
    };
    // A braced list is evaluated left to right, so conditions and params grow in this order, and
    // all six calls have run before the first result is looked at. since is inclusive and until
    // exclusive, so adjoining ranges share no event. Both compare as text, because the column
    // holds text.
    for (auto failure : {add("agent_id", "=", filter.agent_id), add("event_type", "=", filter.event_type),
                         add("outcome", "=", filter.outcome), add("skill_id", "=", filter.skill_id),
                         add("timestamp", ">=", filter.since), add("timestamp", "<", filter.until)}) {
        if (failure) return std::unexpected(*failure);
    }
    if (!conditions.empty()) {
        out.where = "WHERE ";
        for (std::size_t i = 0; i < conditions.size(); ++i) {
            if (i > 0) out.where += " AND ";
            out.where += conditions[i];
        }
    }
    return out;
}

// Gives nothing for a row whose type or outcome does not parse. query() then leaves that row out
// of the page, though its total still counts it.
std::optional<AuditEvent> raw_to_audit_event(const RawAuditRow& row) {
    auto type = parse_event_type(row.event_type);
    if (!type) {
        log::warn(QUERY_TARGET, "audit query: unknown event_type '{}': {}", row.event_type, "unknown variant");
        return std::nullopt;
    }
    auto outcome = parse_outcome(row.outcome);
    if (!outcome) {
        log::warn(QUERY_TARGET, "audit query: unknown outcome '{}': {}", row.outcome, "unknown variant");
        return std::nullopt;
    }
    AuditEvent e;
    e.timestamp = row.timestamp;
    e.event_type = *type;
    e.agent_id = row.agent_id;
    e.skill_id = row.skill_id;
    e.generation = row.generation;
    e.outcome = *outcome;
    e.trigger_signal = row.trigger_signal;
    // Text that is not JSON becomes an empty object, so whoever parses the metadata of a returned
    // event gets valid JSON.
    e.metadata_json = nlohmann::json::accept(row.metadata) ? row.metadata : "{}";
    return e;
}

AuditEventIndex::AuditEventIndex(std::unique_ptr<core::SqliteStore> store, fs::path events_dir, fs::path db_path,
                                 Clock clock)
    : store_(std::move(store)), events_dir_(std::move(events_dir)), db_path_(std::move(db_path)), clock_(std::move(clock)) {}

std::expected<AuditEventIndex, std::string> AuditEventIndex::open(const fs::path& dir) {
    return open(dir, resolve_default_dir());
}

std::expected<AuditEventIndex, std::string> AuditEventIndex::open(const fs::path& dir, fs::path events_dir, Clock clock) {
    const auto path = dir / AUDIT_INDEX_FILE;
    auto db = core::SqliteStore::open_db(path, INDEX_SCHEMA);
    if (!db) {
        // The failing step decides the prefix of the message: tables, migrations and indexes are
        // reported as schema trouble, anything else as a failure to open.
        const bool schema = db.error().op == core::SqliteOp::Tables || db.error().op == core::SqliteOp::Migration ||
                            db.error().op == core::SqliteOp::Indexes;
        return std::unexpected(
            fmt::format("{}: {}", schema ? "init audit index schema" : "open audit index DB", db.error().to_string()));
    }
    log::emit(log::Level::Info, QUERY_TARGET, "AuditEventIndex initialised", {{"db_path", path.string()}});
    return AuditEventIndex(std::make_unique<core::SqliteStore>(std::move(*db)), std::move(events_dir), path, std::move(clock));
}

std::expected<std::vector<std::pair<std::string, fs::path>>, std::string> AuditEventIndex::collect_jsonl_files() const {
    std::vector<std::pair<std::string, fs::path>> out;
    std::error_code ec;
    fs::directory_iterator it(events_dir_, ec);
    // A directory that does not exist yet means there are no events, so the list is empty and the
    // sync succeeds with 0.
    if (ec == std::errc::no_such_file_or_directory) return out;
    if (ec) return std::unexpected(fmt::format("collect_jsonl_files: read \"{}\": {}", events_dir_.string(), ec.message()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto name = it->path().filename().string();
        if (!core::is_valid_utf8(name) || name.size() <= 5 || !name.ends_with(".jsonl") || name.front() == '.') continue;
        out.emplace_back(name, it->path());
    }
    // Orders by name, byte by byte. A hyphen sorts before a full stop, so a day's continuation
    // files come ahead of its first file. query() sorts by timestamp, so this order shows only in
    // the ids that settle equal timestamps.
    std::sort(out.begin(), out.end());
    return out;
}

namespace {

// A file with no row yet gives zero lines and no offset, which makes the sync start at its
// beginning.
Progress read_progress(core::SqliteStore::Conn& conn, const std::string& name) {
    Progress progress;
    auto st = conn.statement(SELECT_PROGRESS);
    if (!st) return progress;
    (*st)->bind(1, name);
    if (auto row = (*st)->step(); row && *row) {
        progress.lines = (*st)->column_int(0);
        progress.bytes = (*st)->column_opt_int(1);
    }
    return progress;
}

// Where to resume reading: the recorded byte offset when it still ends a line of the file,
// else past the recorded number of lines. None when there is nothing new.
std::expected<std::optional<std::uint64_t>, std::string> resume_offset(int fd, const Progress& progress,
                                                                       std::uint64_t size) {
    // With 300 recorded, a size of 300 means nothing new, a size of 450 resumes at 300 if byte 299
    // is a line feed, and a size of 200 falls through to the line count.
    if (progress.bytes) {
        const auto bytes = static_cast<std::uint64_t>(*progress.bytes);
        if (bytes == size) return std::nullopt;
        if (bytes < size && ends_a_line(fd, bytes)) return bytes;
    }
    if (progress.lines == 0) return std::uint64_t{0};
    auto at = offset_of_line(fd, progress.lines);
    if (!at) return std::unexpected(at.error());
    if (*at == UINT64_MAX) return std::nullopt;
    return *at;
}

// How one file's sync ended: a file that cannot be read is skipped (and tried again next
// time); only a failure to record the progress ends the whole sync.
struct FileSyncError {
    bool fatal;
    std::string text;
};

// The complete lines of a file from one offset on, parsed; a line that does not parse (or is
// blank) is kept as consumed with no event.
struct ParsedLine {
    // Offset of the line's first byte in the file; sync_from_files() looks for the recorded
    // position among these.
    std::uint64_t begin;
    std::optional<AuditEvent> event;
};
struct Batch {
    std::uint64_t end = 0;  // just past the last complete line
    std::vector<ParsedLine> lines;
};

// Here at follows the reader by adding up lengths: from offset 0, lines of 10 and 20 bytes begin
// at 0 and 10, and end comes out as 30.
std::expected<Batch, std::string> read_batch(int fd, std::uint64_t from, const std::string& name) {
    Batch batch;
    std::uint64_t at = from;
    auto end = for_each_complete_line(fd, from, [&](std::string_view raw, std::uint64_t length) {
        ParsedLine parsed{at, std::nullopt};
        at += length;
        const auto line = core::utf8::trim(raw);
        if (!line.empty()) {
            auto event = parse_line(line);
            if (event) parsed.event = std::move(*event);
            else log::warn(QUERY_TARGET, "sync_from_files: malformed JSONL line in {}: {}", name, event.error());
        }
        // Blank and malformed lines are pushed too. lines_indexed has to count the same line feeds
        // as offset_of_line(), or resuming by line number would land on the wrong line.
        batch.lines.push_back(std::move(parsed));
    });
    if (!end) return std::unexpected(end.error());
    batch.end = *end;
    return batch;
}

}  // namespace

std::expected<std::uint64_t, std::string> AuditEventIndex::sync_from_files() {
    auto files = collect_jsonl_files();
    if (!files) return std::unexpected(std::move(files.error()));
    if (files->empty()) return 0;

    auto sync_file = [&](core::SqliteStore::Conn& conn, const std::string& name, const fs::path& path,
                         std::uint64_t& inserted) -> std::expected<void, FileSyncError> {
        FileFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
        struct stat st {};
        if (file.fd < 0 || ::fstat(file.fd, &st) != 0) return std::unexpected(FileSyncError{false, std::strerror(errno)});
        // Taken once, while read_batch() reads on to the end of the file, so lines appended in
        // between can put the batch's end past this size.
        const auto size = static_cast<std::uint64_t>(st.st_size);

        // Read and parse before taking the write lock, so a long backlog does not keep other
        // syncs waiting past their busy timeout; an unchanged file costs one small query.
        auto start = resume_offset(file.fd, read_progress(conn, name), size);
        if (!start) return std::unexpected(FileSyncError{false, start.error()});
        // Nothing new: the file is left without starting a transaction.
        if (!*start) return {};
        auto batch = read_batch(file.fd, **start, name);
        if (!batch) return std::unexpected(FileSyncError{false, batch.error()});

        // The transaction holds SQLite's write lock from the moment it reads how far the index got
        // until it records the new position: a concurrent sync that got there first is seen here,
        // and only the lines past its position are inserted.
        return conn.transaction(
            [&]() -> std::expected<void, FileSyncError> {
                // Read again because another sync may have moved the position since the first
                // look, which was made without the write lock. The new totals must build on this
                // value, not on the earlier one.
                const auto progress = read_progress(conn, name);
                auto from = resume_offset(file.fd, progress, size);
                if (!from) return std::unexpected(FileSyncError{false, from.error()});
                // Either the index is level with the file or another sync has already taken the
                // whole batch. A batch that found only an unfinished line also ends here, since
                // its end equals its start.
                if (!*from || **from >= batch->end) return {};
                // Usually this is the first line. If another sync took part of the batch, the
                // match lies further in: with lines beginning at 0, 10 and 30 and a recorded
                // position of 10, insertion starts at the second.
                auto first = std::find_if(batch->lines.begin(), batch->lines.end(),
                                          [&](const ParsedLine& l) { return l.begin == **from; });
                if (first == batch->lines.end()) {
                    // The recorded position is not one of the lines read above: read again from it.
                    auto again = read_batch(file.fd, **from, name);
                    if (!again) return std::unexpected(FileSyncError{false, again.error()});
                    // The new batch begins at the recorded position, so all its lines are wanted.
                    // first pointed into the old batch and has to be set again.
                    batch = std::move(again);
                    first = batch->lines.begin();
                }
                auto insert = conn.statement(INSERT_EVENT);
                if (!insert) return std::unexpected(FileSyncError{true, insert.error().to_string()});
                // visited moves the recorded position, added is the number reported. A line
                // without an event, or one whose insert fails, raises only visited.
                std::int64_t visited = 0;
                std::uint64_t added = 0;
                for (auto it = first; it != batch->lines.end(); ++it) {
                    ++visited;
                    if (!it->event) continue;
                    const auto& e = *it->event;
                    auto& ins = **insert;
                    ins.bind_all(e.timestamp, as_str(e.event_type), e.agent_id, e.skill_id, e.generation,
                                 as_str(e.outcome), e.trigger_signal, e.metadata_json, name);
                    if (auto r = ins.run(); !r) {
                        log::warn(QUERY_TARGET, "sync_from_files: INSERT failed in {}: {}", name, r.error().to_string());
                        continue;
                    }
                    ++added;
                }
                if (visited == 0) return {};
                // The line total builds on the count read under the lock: 5 recorded lines and 3
                // visited give 8. The offset is the end of the batch, which is where the last
                // visited line stops.
                auto upsert = conn.statement(UPSERT_PROGRESS);
                if (!upsert) return std::unexpected(FileSyncError{true, upsert.error().to_string()});
                (*upsert)->bind_all(name, progress.lines + visited, core::to_rfc3339(clock_()),
                                    static_cast<std::int64_t>(batch->end));
                if (auto r = (*upsert)->run(); !r) return std::unexpected(FileSyncError{true, r.error().to_string()});
                // Set last, so the caller's figure stays 0 on each earlier way out.
                inserted = added;
                return {};
            },
            [](const core::SqliteError& e) { return FileSyncError{true, e.to_string()}; });
    };

    std::uint64_t total_inserted = 0;
    // All files go through one connection, each in a transaction of its own, and a file's inserts
    // join the total only once its sync has succeeded.
    auto outcome = store_->with([&](core::SqliteStore::Conn& conn) -> std::expected<void, std::string> {
        for (const auto& [name, path] : *files) {
            std::uint64_t inserted = 0;
            auto synced = sync_file(conn, name, path, inserted);
            if (!synced && synced.error().fatal) {
                return std::unexpected(fmt::format("upsert indexed_files[{}]: {}", name, synced.error().text));
            }
            if (!synced) {
                log::warn(QUERY_TARGET, "sync_from_files: cannot read \"{}\": {}", path.string(), synced.error().text);
                continue;
            }
            total_inserted += inserted;
        }
        return {};
    });
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    log::emit(log::Level::Info, QUERY_TARGET, "AuditEventIndex sync complete",
              {{"total_inserted", std::to_string(total_inserted)}});
    return total_inserted;
}

// Runs two statements over the same WHERE clause: a count of all matches, then one page of them.
// limit and offset are returned as applied after clamping, so a caller who pages through results
// should go on from the returned values.
std::expected<AuditQueryResult, std::string> AuditEventIndex::query(const AuditQueryFilter& filter) {
    AuditQueryResult result;
    result.limit = effective_limit(filter.limit);
    result.offset = effective_offset(filter.offset);
    return store_->with([&](core::SqliteStore::Conn& conn) -> std::expected<AuditQueryResult, std::string> {
        auto clause = build_filter_clause(filter);
        if (!clause) return std::unexpected(clause.error().to_string());
        const auto n = static_cast<int>(clause->params.size());

        auto count = conn.statement(fmt::format("SELECT COUNT(*) FROM audit_index {}", clause->where));
        if (!count) return std::unexpected(fmt::format("audit query prepare: {}", count.error().to_string()));
        // SQLite numbers parameters from 1, while params is indexed from 0.
        for (int i = 0; i < n; ++i) (*count)->bind(i + 1, clause->params[static_cast<std::size_t>(i)]);
        auto counted = (*count)->step();
        if (!counted) return std::unexpected(fmt::format("audit query count: {}", counted.error().to_string()));
        result.total = *counted ? (*count)->column_int(0) : 0;

        // The bare question marks of the clause take the numbers 1 to n, so limit and offset
        // follow as n + 1 and n + 2: with two filters they are ?3 and ?4. Ordering by id as well
        // fixes the order of equal timestamps; without it, rows could move between pages.
        auto page = conn.statement(fmt::format(
            "SELECT timestamp, event_type, agent_id, skill_id, generation, outcome, trigger_signal, metadata FROM "
            "audit_index {} ORDER BY timestamp ASC, id ASC LIMIT ?{} OFFSET ?{}",
            clause->where, n + 1, n + 2));
        if (!page) return std::unexpected(fmt::format("audit query prepare: {}", page.error().to_string()));
        for (int i = 0; i < n; ++i) (*page)->bind(i + 1, clause->params[static_cast<std::size_t>(i)]);
        (*page)->bind(n + 1, result.limit).bind(n + 2, result.offset);
        // Columns are read by position, so this order must follow the SELECT list above. The
        // optional reads match the columns that may be NULL: skill_id, generation and
        // trigger_signal.
        auto rows = core::collect(**page, [](const core::Statement& st) {
            return RawAuditRow{st.column_text(0),     st.column_text(1),     st.column_text(2),
                               st.column_opt_text(3), st.column_opt_int(4),  st.column_text(5),
                               st.column_opt_text(6), st.column_text(7)};
        });
        if (!rows) return std::unexpected(fmt::format("audit query execute: {}", rows.error().to_string()));
        // Rows are dropped after LIMIT was applied, so a page shorter than limit does not prove
        // that it is the last one.
        for (const auto& row : *rows) {
            if (auto e = raw_to_audit_event(row)) result.events.push_back(std::move(*e));
        }
        // result belongs to the enclosing function and is captured by reference, so without the
        // move the events would be copied.
        return std::move(result);
    });
}

}  // namespace vellomar::stores::evolution
