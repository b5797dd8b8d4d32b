// An agent's .mcp.json: the MCP servers `claude` starts for that agent, among them Vellomar's own
// `vellomar mcp-server` entry carrying VELLOMAR_AGENT_ID. Reading, adding and removing one server
// (the dashboard), the start-up fix-up that makes the own entry absolute and carry the agent's
// id (the gateway), and the document agent creation writes.
#pragma once

#include <functional>

#include "core/error.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::agent {

struct McpServerDef {
    std::string command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;

    friend bool operator==(const McpServerDef&, const McpServerDef&) = default;
};

struct McpConfig {
    std::map<std::string, McpServerDef> servers;  // "mcpServers"

    friend bool operator==(const McpConfig&, const McpConfig&) = default;
};

inline constexpr std::string_view MCP_CONFIG_FILE = ".mcp.json";
inline constexpr std::string_view OWN_MCP_SERVER = "vellomar";
inline constexpr std::string_view AGENT_ID_ENV = "VELLOMAR_AGENT_ID";

// The document from JSON text; the error is the reader's description. Keys it does not model
// are dropped; a modelled key given twice is an error, a repeated server or variable name keeps
// its last value.
std::expected<McpConfig, std::string> parse_mcp_config(std::string_view text);
// Pretty JSON, two-space indent, entry keys in the order command, args, env, no final newline.
std::expected<std::string, std::string> serialize_mcp_config(const McpConfig& config);

// <agent_dir>/.mcp.json; a missing file is an empty document.
std::expected<McpConfig, std::string> read_mcp_config(const std::filesystem::path& agent_dir);
// Runs `change` on the document read under the lock every writer of this agent's .mcp.json
// holds (the dashboard's changes and the start-up fix-up), then writes it; nothing is written
// when `change` fails. Atomic, 0600.
std::expected<void, std::string> change_mcp_config(const std::filesystem::path& agent_dir,
                                                   const std::function<std::expected<void, std::string>(McpConfig&)>& change);
// Adds or wholly replaces one entry; the file is replaced atomically and is 0600. A variable whose
// value is `kept_mask` (when not empty: the mask a listing showed in its place) keeps the value the
// entry holds.
std::expected<void, std::string> add_server_to_config(const std::filesystem::path& agent_dir, std::string_view name,
                                                      McpServerDef def, std::string_view kept_mask = {});
// Removes one entry ("MCP server '{}' not found in config" when absent); atomic, 0600.
std::expected<void, std::string> remove_server_from_config(const std::filesystem::path& agent_dir, std::string_view name);

// Makes the own entry name `program` (which must be absolute, else nothing is done) with the
// directory's name as VELLOMAR_AGENT_ID; creates the file when missing. True when written.
std::expected<bool, std::string> ensure_vellomar_absolute_path(const std::filesystem::path& agent_dir,
                                                               const std::filesystem::path& program);
// The same with core::resolve_vellomar_bin().
std::expected<bool, std::string> ensure_vellomar_absolute_path(const std::filesystem::path& agent_dir);
// Runs the fix-up over every agent directory (not "." or "_" prefixed); logs each failure and
// returns how many files were written.
std::size_t ensure_mcp_absolute_paths_all(const std::filesystem::path& agents_dir);
std::size_t ensure_mcp_absolute_paths_all(const std::filesystem::path& agents_dir, const std::filesystem::path& program);

// The .mcp.json that agent creation and migration write: the own entry with `program` (invalid
// UTF-8 replaced), the argument "mcp-server" and an empty env; keys sorted, two-space indent,
// no final newline.
std::string new_agent_mcp_json(const std::filesystem::path& program);

// Replaces `path` atomically with owner-only (0600) content: .mcp.json may carry API keys in
// its env entries. `sync` false leaves the fsyncs to a caller that syncs a whole staged
// directory at once.
core::Result<void> write_mcp_json(const std::filesystem::path& path, std::string_view text, bool sync = true);

}  // namespace vellomar::agent
