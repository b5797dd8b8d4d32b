/*
 * Turns a CSV, JSON or JSON Lines file into semantic memories of one agent and stores them through
 * the engine. Each import function checks the size on disk, reads the whole text, parses it into a
 * Parsed and hands that to store_parsed, the one place here that writes. A parser does not throw
 * away what it has when it meets a bad record: entries and failure travel together, and the import
 * mode decides whether the entries are kept. No state outlives a call.
 */
#include "memory/import.hpp"

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "memory/csv_reader.hpp"
#include "memory/json_records.hpp"
#include "memory/sqlite_memory_engine.hpp"
#include "memory/text.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

#include <sys/stat.h>

namespace vellomar::memory {

namespace {

constexpr std::string_view IMPORT_TARGET = "vellomar_memory::import";
// Given to each CSV row, and to a JSON record that carries no importance of its own.
constexpr double DEFAULT_IMPORTANCE = 5.0;

// What a file yielded: the records read before the first one that could not be, and that
// failure.
struct Parsed {
    std::vector<core::MemoryEntry> entries;
    // Empty when the whole text was read. It can be set while entries is not empty, so look at
    // both before storing or reporting.
    std::optional<core::Error> error;
};

// The size limit is passed to the read as well, so the read does not rest on the earlier stat,
// which a file still being written can outdate.
Result<std::string> read_text(const std::filesystem::path& path, std::string_view kind) {
    auto text = core::read_file(path, MAX_IMPORT_BYTES);
    if (!text) return core::fail(core::Error::memory(fmt::format("Failed to read {} file: {}", kind, text.error().detail())));
    // Checked over the whole text before parsing, so one bad byte near the end refuses the file in
    // both modes and no record before it is stored.
    if (!core::is_valid_utf8(*text)) {
        return core::fail(core::Error::memory(fmt::format("Failed to read {} file: stream did not contain valid UTF-8", kind)));
    }
    return text;
}

// Tags are trimmed and empty ones dropped: "vip, ,refund," gives "vip" and "refund", and empty
// text gives no tags. Repeated tags are kept.
std::vector<std::string> split_tags(std::string_view text) {
    std::vector<std::string> tags;
    while (true) {
        const auto comma = text.find(',');
        if (auto tag = trim(text.substr(0, comma)); !tag.empty()) tags.emplace_back(tag);
        if (comma == std::string_view::npos) return tags;
        text.remove_prefix(comma + 1);
    }
}

// Columns are found by header name, so their order in the file does not matter and extra columns
// are ignored.
Parsed parse_csv(std::string_view text, std::string_view agent_id, std::string_view category) {
    Parsed out;
    auto csv_error = [](const std::string& msg) { return core::Error::memory(fmt::format("CSV parse error: {}", msg)); };
    CsvReader reader(text);
    auto header = reader.header();
    if (!header) {
        out.error = csv_error(header.error());
        return out;
    }
    // A text without a header is an empty import: no entries and no error.
    if (!*header) return out;
    // Names must match exactly, so "Content" is not "content". If a name appears twice, the first
    // column is used.
    auto column = [&](std::string_view name) -> std::optional<std::size_t> {
        const auto& names = (*header)->fields;
        auto it = std::find(names.begin(), names.end(), name);
        if (it == names.end()) return std::nullopt;
        return static_cast<std::size_t>(it - names.begin());
    };
    const bool faq = category == "faq";
    const auto first = column(faq ? "question" : "content");
    const auto second = column(faq ? "answer" : "tags");

    for (;;) {
        auto rec = reader.next();
        if (!rec) {
            out.error = csv_error(rec.error());
            return out;
        }
        if (!*rec) return out;
        const auto& fields = (*rec)->fields;
        // Checked per record, not on the header, so a file with a wrong header but no rows yields
        // no error. A missing tags column is never a failure; of two missing faq columns, the
        // question is the one named.
        const auto missing = !first ? (faq ? "question" : "content") : (faq && !second) ? "answer" : nullptr;
        if (missing) {
            out.error = csv_error(fmt::format("line {}: missing field `{}`", (*rec)->line, missing));
            return out;
        }
        if (faq) {
            // The indexes come from the header, so this relies on the reader yielding records at
            // least as wide as it. Question " Open? " with answer "9 to 5" becomes a line "Q:
            // Open?" and a line "A: 9 to 5".
            auto content = fmt::format("Q: {}\nA: {}", trim(fields[*first]), trim(fields[*second]));
            out.entries.push_back(build_memory_entry(agent_id, std::move(content), {"faq"}, DEFAULT_IMPORTANCE));
        } else {
            auto tags = second ? split_tags(fields[*second]) : std::vector<std::string>{};
            out.entries.push_back(
                build_memory_entry(agent_id, std::string(trim(fields[*first])), std::move(tags), DEFAULT_IMPORTANCE));
        }
    }
}

// Importance is forced into 0 to 10 rather than refused: 12 becomes 10, -3 becomes 0, and an
// absent one becomes 5.
core::MemoryEntry entry_from_record(std::string_view agent_id, JsonMemoryRecord&& rec) {
    const double importance = std::clamp(rec.importance.value_or(DEFAULT_IMPORTANCE), 0.0, 10.0);
    return build_memory_entry(agent_id, std::string(trim(rec.content)), std::move(rec.tags), importance);
}

// parse_json_records gives either all records or an error, so here a failure comes with no entries
// and both import modes store nothing.
Parsed parse_json(std::string_view text, std::string_view agent_id) {
    Parsed out;
    auto records = parse_json_records(text);
    if (!records) {
        out.error = core::Error::memory(fmt::format("JSON parse error: {}", records.error()));
        return out;
    }
    out.entries.reserve(records->size());
    for (auto& rec : *records) out.entries.push_back(entry_from_record(agent_id, std::move(rec)));
    return out;
}

Parsed parse_jsonl(std::string_view text, std::string_view agent_id) {
    Parsed out;
    std::size_t line_no = 0;
    while (!text.empty()) {
        ++line_no;
        const auto nl = text.find('\n');
        const auto line = trim(text.substr(0, nl));
        // The last line may have no newline. Without the npos case, nl + 1 would wrap to 0, substr
        // would return the same text and the loop would not end.
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (line.empty()) continue;
        auto rec = parse_json_record(line);
        if (!rec) {
            out.error = core::Error::memory(fmt::format("JSONL parse error on line {}: {}", line_no, rec.error()));
            return out;
        }
        out.entries.push_back(entry_from_record(agent_id, std::move(*rec)));
    }
    return out;
}

// Stores what was read, then reports the read failure, if any, after the records before it.
Result<std::size_t> store_parsed(SqliteMemoryEngine& engine, std::string_view agent_id, Parsed parsed,
                                 const std::filesystem::path& path, std::string_view done_message, ImportMode mode) {
    if (mode == ImportMode::Whole) {
        // Must come before store_all: once the entries are stored, the file would be partly
        // imported.
        if (parsed.error) return core::fail(*parsed.error);
        auto stored = engine.store_all(agent_id, parsed.entries);
        if (!stored) return stored;
        log::emit(log::Level::Info, IMPORT_TARGET, done_message,
                  {{"agent_id", std::string(agent_id)}, {"count", std::to_string(*stored)}, {"path", path.string()}});
        return stored;
    }
    auto outcome = engine.store_many(agent_id, parsed.entries);
    // A store failure wins over a read failure because it concerns an earlier record. If record 5
    // could not be read and storing stops at record 3, the error is the one for record 3.
    auto error = outcome.error ? outcome.error : parsed.error;
    if (error) {
        // The caller gets only the error, so this log line is what tells how many records stayed.
        if (outcome.stored > 0) {
            log::emit(log::Level::Warn, IMPORT_TARGET, "Import stopped early; the records before the failure stay imported",
                      {{"agent_id", std::string(agent_id)},
                       {"count", std::to_string(outcome.stored)},
                       {"path", path.string()}});
        }
        return core::fail(*error);
    }
    log::emit(log::Level::Info, IMPORT_TARGET, done_message,
              {{"agent_id", std::string(agent_id)}, {"count", std::to_string(outcome.stored)}, {"path", path.string()}});
    return outcome.stored;
}

}  // namespace

Result<void> check_file_size(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return core::fail(core::Error::memory(
            fmt::format("Cannot read file: {}", std::error_code(errno, std::generic_category()).message())));
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Both figures use units of 1048576 bytes: a file of 60,000,000 bytes is reported as 57.2 MB,
    // max 50 MB.
    if (size > MAX_IMPORT_BYTES) {
        return core::fail(core::Error::memory(fmt::format("File too large ({:.1f} MB, max {} MB)",
                                                          static_cast<double>(size) / 1048576.0,
                                                          MAX_IMPORT_BYTES / 1048576)));
    }
    return {};
}

// Each call makes a fresh id, so two identical records become two entries. The timestamp is the
// time of the import, not a time from the file. Importance is taken as given; limiting its range
// is up to the caller.
core::MemoryEntry build_memory_entry(std::string_view agent_id, std::string content, std::vector<std::string> tags,
                                     double importance) {
    core::MemoryEntry e;
    e.id = core::uuid_v4();
    e.agent_id = std::string(agent_id);
    e.content = std::move(content);
    e.timestamp = core::now_utc();
    e.tags = std::move(tags);
    e.layer = core::MemoryLayer::Semantic;
    e.importance = importance;
    e.source_event = "import";
    return e;
}

Result<std::size_t> import_csv(SqliteMemoryEngine& engine, const std::filesystem::path& path,
                               std::string_view agent_id, std::string_view category, ImportMode mode) {
    if (auto r = check_file_size(path); !r) return core::fail(r.error());
    auto text = read_text(path, "CSV");
    if (!text) return core::fail(text.error());
    return store_parsed(engine, agent_id, parse_csv(*text, agent_id, category), path, "CSV import complete", mode);
}

Result<std::size_t> import_json(SqliteMemoryEngine& engine, const std::filesystem::path& path,
                                std::string_view agent_id, ImportMode mode) {
    if (auto r = check_file_size(path); !r) return core::fail(r.error());
    auto text = read_text(path, "JSON");
    if (!text) return core::fail(text.error());
    return store_parsed(engine, agent_id, parse_json(*text, agent_id), path, "JSON import complete", mode);
}

// The parser cuts lines out of the text as views, so the text must live until parsing ends. The
// entries own their strings.
Result<std::size_t> import_jsonl(SqliteMemoryEngine& engine, const std::filesystem::path& path,
                                 std::string_view agent_id, ImportMode mode) {
    if (auto r = check_file_size(path); !r) return core::fail(r.error());
    auto text = read_text(path, "JSONL");
    if (!text) return core::fail(text.error());
    return store_parsed(engine, agent_id, parse_jsonl(*text, agent_id), path, "JSONL import complete", mode);
}

}  // namespace vellomar::memory
