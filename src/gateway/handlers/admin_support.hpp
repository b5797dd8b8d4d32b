// What the administration method families share: secrets masked in every answer, a page of the
// newest lines of append-only logs read from their ends (never a whole file), the page
// parameters, config.toml edited in place under its lock, and the agents of the current snapshot.
#pragma once

#include "agent/agent_registry.hpp"
#include "core/tree.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::gateway::server {
class FamilyRecords;
}

namespace vellomar::gateway::handlers {

inline constexpr std::string_view MASK = "****";
// Every paged answer stops here, whatever the request asks.
inline constexpr std::uint64_t MAX_PAGE = 500;

// A key that names a secret: sealed values ("*_enc"), tokens, keys, passwords and secrets.
// "max_tokens" and "skill_token_budget" are counts, not secrets.
bool is_secret_key(std::string_view key);
// Every value under a secret key, at any depth, becomes "****" (an empty value stays empty, so a
// page can tell "not set" from "set").
void mask_secrets(nlohmann::json& value);
// The MCP server's API keys wherever they stand, object keys included ([mcp_keys] is keyed by
// the keys themselves), in the form the MCP server logs them: vlm_***_<first 4>...<last 4>.
void mask_api_keys(nlohmann::json& value);

// The value tree of a parsed TOML or JSON file as JSON (date-times as their text).
nlohmann::json to_json(const core::tree::Node& node);

// `limit` (default `fallback`, at most MAX_PAGE, 0 reads as 1) and `offset` from the params;
// a present value of another kind is an error naming the key.
struct Page {
    std::uint64_t limit = 0;
    std::uint64_t offset = 0;
};
std::expected<Page, std::string> read_page(const nlohmann::json& params, std::uint64_t fallback);

// The lines of one file from its last towards its first, read in blocks from the end: a page
// near the end costs the page, not the file. A last line without its line feed (still being
// appended) is passed over; empty lines are skipped.
class ReverseLines {
public:
    explicit ReverseLines(const std::filesystem::path& path);
    ReverseLines(ReverseLines&&) noexcept;
    ReverseLines& operator=(ReverseLines&&) noexcept;
    ~ReverseLines();
    bool is_open() const { return fd_ >= 0; }
    // The next older line, without its line feed, valid until the next call; none at the start
    // of the file.
    std::optional<std::string_view> next();

private:
    bool fill();
    int fd_ = -1;
    std::uint64_t pos_ = 0;  // bytes before this offset are not read yet
    // Bytes read; [0, end_) not handed out yet, in file order. The spare is the next fill's
    // buffer, so blocks reuse their memory; neither is cleared before it is written.
    struct Buffer {
        std::unique_ptr<char[]> data;
        std::size_t capacity = 0;
        void reserve(std::size_t n);
    };
    Buffer buf_, spare_;
    std::size_t end_ = 0;
    bool first_ = true;
};

// Several files read as one log, newest line first: `files` are given oldest first (a rotated
// generation, then the current file; daily files by name).
class ReverseLog {
public:
    explicit ReverseLog(std::vector<std::filesystem::path> files);
    // The files `names` (oldest first) of one directory, joined only when they are reached.
    ReverseLog(std::filesystem::path dir, std::vector<std::string> names);
    // Valid until the next call.
    std::optional<std::string_view> next();

private:
    std::filesystem::path dir_;
    std::vector<std::filesystem::path> files_;  // newest last; consumed from the back
    std::vector<std::string> names_;            // the same, below dir_
    std::optional<ReverseLines> current_;
};

// A page of a log read newest first: skips `offset` records that `keep` accepts (a line is
// parsed into a record or refused), then takes up to `limit`. `more` tells whether another
// accepted record follows the page.
struct LinePage {
    std::vector<nlohmann::json> entries;
    bool more = false;
};
LinePage read_line_page(ReverseLog& log, const Page& page,
                        const std::function<std::optional<nlohmann::json>(std::string_view)>& keep);

// The evolution audit files' directory for this home: EVOLUTION_EVENTS_DIR when set, else
// <home>/evolution/events.
std::filesystem::path evolution_events_dir(const std::filesystem::path& home);
// The names of the daily audit files of a directory, oldest first. The list changes only when a
// file is added or removed, which changes the directory's modification time: the last listing is
// kept with it, for every page of the state.
class EventLogListing {
public:
    static constexpr std::string_view NAME = "audit listing";

    std::vector<std::string> names(const std::filesystem::path& dir);

private:
    std::mutex mu_;
    std::string dir_;
    struct timespec mtime_{};
    std::vector<std::string> names_;
};

// config.toml as text and parsed tree, read under the caller's ConfigFileLock. A missing file
// reads as empty; one that cannot be read or does not parse is an error saying it is left alone.
struct ConfigDoc {
    std::string text;
    core::tree::Node root;
};
std::expected<ConfigDoc, std::string> read_config_doc(const std::filesystem::path& home);
// Writes the edited text atomically; the error names the failure.
std::optional<std::string> write_config_doc(const std::filesystem::path& home, std::string_view text);

// The member `key` of a table node, or null.
const core::tree::Node* member(const core::tree::Node& table, std::string_view key);

// The agents on disk now (a fresh scan of the dashboard's snapshots). Blocking.
std::shared_ptr<const agent::AgentRegistry> agents_scanned(const server::FamilyRecords& records);

// "Invalid '{key}' parameter: expected {kind}"
std::string wrong_kind(std::string_view key, std::string_view kind);

}  // namespace vellomar::gateway::handlers

namespace vellomar::gateway::handlers {

// An optional string or boolean member of the params: absent or null is none, another kind an
// error naming the key.
std::expected<std::optional<std::string>, std::string> opt_text(const nlohmann::json& params, std::string_view key);
std::expected<std::optional<bool>, std::string> opt_bool(const nlohmann::json& params, std::string_view key);

}  // namespace vellomar::gateway::handlers
