// config.toml and agent.toml as plain value trees, for the MCP settings read key by key
// ([mcp_keys], [general] default_agent, [redaction] enabled, [capabilities] computer_use).
#pragma once

#include "core/tree.hpp"

#include <filesystem>
#include <optional>

namespace vellomar::mcp {

// None when the file cannot be read or is not TOML.
std::optional<core::tree::Node> read_toml_file(const std::filesystem::path& path);
// <home>/config.toml.
std::optional<core::tree::Node> read_config(const std::filesystem::path& home);

}  // namespace vellomar::mcp
