// Per-agent redaction keys: <home>/redaction/keys/<agent id>.key, 32 raw bytes, owner-only. The
// pipeline derives its salts from it and the vault seals the agent's originals with it, so an
// existing file is never replaced: it may be the only way back to what was sealed.
#pragma once

#include "redaction/error.hpp"
#include "redaction/token.hpp"

#include <expected>
#include <filesystem>
#include <string_view>

namespace vellomar::redaction::vault {

// 1-128 of ASCII letters, digits, '_' and '-': safe as a file name.
bool is_safe_agent_id(std::string_view agent_id);

// The agent's key, creating the file (0600, in a 0700 directory) only when there is none. Of two
// creators racing, one links its key into place and the other reads that key. A file that is not
// 32 bytes is an error naming it, and stays as it is.
std::expected<redaction::AgentKey, RedactionError> load_or_generate(std::string_view agent_id,
                                                                const std::filesystem::path& keys_dir);

}  // namespace vellomar::redaction::vault
