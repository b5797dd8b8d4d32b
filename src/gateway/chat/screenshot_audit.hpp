// The computer-use audit trail, `<home>/audit/browser/audit.jsonl`: one JSON line per executed
// action, each naming the SHA-256 of the line before it, and the session's screenshots beside it.
// The computer-use loop appends; the web chat's `/replay` shows an agent's latest entries.
// Folders are made 0700 and files 0600. An append holds `audit.jsonl.lock` (an advisory lock, so
// other processes on the same home chain correctly too) and writes its line with one O_APPEND
// write. Blocking file work; callers on I/O threads use the blocking pool.
#pragma once

#include "core/time.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::gateway::chat {

struct AuditEntry {
    core::Timestamp timestamp;
    std::string agent_id;
    std::string tier;
    std::string action;
    std::optional<std::string> url;
    std::optional<std::string> domain;
    std::optional<std::filesystem::path> screenshot_path;
    // The action's parameters as compact JSON text ("null" when there are none); the writer
    // redacts nothing, so callers hand it only what may be kept.
    std::string details = "null";
};

struct AuditError {
    enum class Kind { Io, Json };
    Kind kind = Kind::Io;
    std::string cause;
    // "audit I/O error: {}" or "audit parse error: {}".
    std::string to_string() const;
};

// One line read back; the error names what is wrong with it.
std::expected<AuditEntry, std::string> parse_entry(std::string_view line);

class BrowserAuditLog {
public:
    // The log of <home>/audit/browser; touches no file.
    explicit BrowserAuditLog(const std::filesystem::path& home);

    const std::filesystem::path& dir() const { return dir_; }

    // Appends the entry as the next chained line.
    std::expected<void, AuditError> log_action(const AuditEntry& entry) const;
    // Writes the PNG to screenshots/<agent>/<UTC time to the millisecond>.png and gives its path;
    // ".", "/", "\\" and NUL in the agent id become "_".
    std::expected<std::filesystem::path, AuditError> save_screenshot(std::string_view agent_id, std::string_view png) const;

    // Every readable entry in file order; a missing file has none. Malformed lines are skipped
    // with a warning; a line that cannot be read at all fails the whole read.
    std::expected<std::vector<AuditEntry>, AuditError> read_all_entries() const;
    // The last `limit` entries of that agent, oldest first.
    std::expected<std::vector<AuditEntry>, AuditError> entries_for_agent(std::string_view agent_id,
                                                                         std::size_t limit) const;

private:
    std::filesystem::path dir_;
};

}  // namespace vellomar::gateway::chat
