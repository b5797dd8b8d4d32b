// The home's config.toml as one parsed table, and the one reader of a (table, key) setting.
// A long-running process reads the file once per start and hands the table on; a command that
// needs one setting reads it through `config_setting`.
#pragma once

#include "core/tree.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vellomar::core {

// Why <home>/config.toml gives no table.
struct ConfigFileError {
    enum class Kind { Missing, Unreadable, Invalid };
    Kind kind = Kind::Missing;
    std::string detail;  // Missing, Unreadable: the system's reason; Invalid: the parser's message with line and column
};

// <home>/config.toml parsed, or why not. A document that is not a table is Invalid. The file may
// hold plain keys: the text is wiped once parsed. Read afresh at each call, so a caller that must
// see an edit without a restart calls it each time.
std::expected<tree::Node, ConfigFileError> load_config_file(const std::filesystem::path& home);

// The same with a missing or unreadable file, or text that is not TOML, as an empty table.
tree::Node read_config_file(const std::filesystem::path& home);

// The value of `key` in `[table]`; nullptr when the table or the key is missing or `[table]` is
// not a table.
const tree::Node* config_setting(const tree::Node& config, std::string_view table, std::string_view key);

// The same, reading <home>/config.toml for this one look-up.
std::optional<tree::Node> config_setting(const std::filesystem::path& home, std::string_view table,
                                         std::string_view key);

// Typed look-ups over the parsed table: none when missing or of another TOML type.
std::optional<std::string> config_text(const tree::Node& config, std::string_view table, std::string_view key);
std::optional<bool> config_bool(const tree::Node& config, std::string_view table, std::string_view key);
std::optional<std::int64_t> config_integer(const tree::Node& config, std::string_view table, std::string_view key);

// `[gateway] max_chat_states`: how many chats or users each of the gateway's per-chat states
// keeps in memory (core/lru_map.hpp); the default when it is not a positive integer.
std::size_t max_chat_states(const tree::Node& config);

// A port number as a setting writes it (VELLOMAR_PORT): decimal digits with an optional leading
// "+", 0 to 65535; none for anything else.
std::optional<std::uint16_t> parse_port(std::string_view text);

}  // namespace vellomar::core
