// The transcript an interactive `claude` session writes of itself
// (<config dir>/projects/<folder>/<session id>.jsonl, one JSON record a line): where a pooled
// session reads its answers, exactly as the model wrote them, since the screen shows them only
// rendered (Markdown marks gone, long lines wrapped).
#pragma once

#include "core/token_usage.hpp"
#include "core/unique_fd.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::cli_runtime {

// The program's configuration folder for a child started with `env` on top of this process's
// environment: CLAUDE_CONFIG_DIR, else $HOME/.claude.
std::filesystem::path claude_config_dir(const std::map<std::string, std::string>& env);

// The session's transcript, once the program has made an entry of that name (a link included,
// which open_transcript then refuses).
std::optional<std::filesystem::path> find_transcript(const std::filesystem::path& config_dir, std::string_view session_id);

// How much of a transcript one turn may add: past it the turn ends with an error and the session
// is dropped, whatever the file holds (a link to an endless file, a runaway writer).
inline constexpr std::size_t TRANSCRIPT_TURN_LIMIT = std::size_t{8} << 20;

// The transcript opened once, without following a link and only if it is a regular file; read
// through that descriptor from then on, so a path replaced later reaches nothing of ours.
class TranscriptFile {
public:
    static std::expected<TranscriptFile, std::string> open(const std::filesystem::path& path);
    // Its size now.
    std::uint64_t size() const;
    // The path still names this file (not a link or another file put in its place).
    bool still_at_path() const;
    // Appends to `into` the bytes past `offset + into.size()`, up to `limit` bytes in all; false
    // once the bytes from `offset` on are more than `limit` (`into` then holds the first `limit`).
    bool read_from(std::uint64_t offset, std::string& into, std::size_t limit = TRANSCRIPT_TURN_LIMIT) const;

private:
    TranscriptFile(core::UniqueFd fd, std::filesystem::path path, std::uint64_t dev, std::uint64_t ino)
        : fd_(std::move(fd)), path_(std::move(path)), dev_(dev), ino_(ino) {}
    core::UniqueFd fd_;
    std::filesystem::path path_;
    std::uint64_t dev_ = 0, ino_ = 0;
};

// What the program recorded of a failed request: its own message, and the error code, status and
// type where it gives them.
struct TranscriptError {
    std::string text;
    std::optional<std::string> code;  // "rate_limit", "authentication_failed", ...
    std::optional<std::int64_t> status;
    std::optional<std::string> type;  // "overloaded_error", ...
    // The program's own name of it, where it has one: "connection_failed" for a connection it
    // could not make or keep, which it records as a server error.
    std::optional<std::string> api_error;
    // The service's wait before the request may be sent again, where the program reported one.
    std::optional<std::chrono::milliseconds> retry_after;
};

struct TranscriptTurn {
    bool finished = false;
    // The text of the turn's last answer from the model, its blocks joined.
    std::string answer;
    // The program's own error record when the turn ended on one (an API error, a refusal).
    std::optional<TranscriptError> error;
    // What each of the turn's requests to the model used, in the order they were made: the
    // program records no cost, so this is what the turn is priced by.
    std::vector<core::TokenUsage> usage;
};

// Reads the records appended since the turn's prompt was typed (complete lines; a line still
// being written is left for the next pass): the turn is finished once the program records the
// turn's duration, or an error answer.
TranscriptTurn read_turn(std::string_view appended);

}  // namespace vellomar::cli_runtime
