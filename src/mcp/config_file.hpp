// agent.toml as a plain value tree, for the MCP settings read key by key ([capabilities]
// computer_use); config.toml is read through core/config_file.hpp.
#pragma once

#include "core/tree.hpp"

#include <filesystem>
#include <optional>

namespace vellomar::mcp {

// None when the file cannot be read or is not TOML.
std::optional<core::tree::Node> read_toml_file(const std::filesystem::path& path);

}  // namespace vellomar::mcp
