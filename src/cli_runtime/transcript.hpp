// The transcript an interactive `claude` session writes of itself
// (<config dir>/projects/<folder>/<session id>.jsonl, one JSON record a line): where a pooled
// session reads its answers, exactly as the model wrote them, since the screen shows them only
// rendered (Markdown marks gone, long lines wrapped).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vellomar::cli_runtime {

// The program's configuration folder for a child started with `env` on top of this process's
// environment: CLAUDE_CONFIG_DIR, else $HOME/.claude.
std::filesystem::path claude_config_dir(const std::map<std::string, std::string>& env);

// The session's transcript file, once the program has created it.
std::optional<std::filesystem::path> find_transcript(const std::filesystem::path& config_dir, std::string_view session_id);

struct TranscriptTurn {
    bool finished = false;
    // The text of the turn's last answer from the model, its blocks joined.
    std::string answer;
    // The program's own error message when the turn ended on one (an API error, a refusal).
    std::optional<std::string> error;
};

// Reads the records appended since `offset` (the file's size before the turn's prompt was typed):
// the turn is finished once the program records the turn's duration, or an error answer.
TranscriptTurn read_turn(std::string_view appended);

// The bytes of the file from `offset` on, up to the last complete line.
std::string read_appended(const std::filesystem::path& file, std::uint64_t offset);

}  // namespace vellomar::cli_runtime
