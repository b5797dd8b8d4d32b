// Changing one value of an agent's agent.toml. The file is the person's: one value changes and
// every other byte (comments, order, quoting, the tables other subsystems keep there) stays. The
// file must read as an agent definition before and after, it is replaced whole (keeping its mode,
// since it may hold channel tokens), and writers of one agent take turns on its file lock
// (core/agent_file_lock.hpp). The dashboard's edits and `vellomar agent pause`/`resume` go here.
#pragma once

#include "core/error.hpp"
#include "core/toml_edit.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace vellomar::agent {

// Sets [table] key = value in <agent dir>/agent.toml (`position`: see core::toml::set_key).
// Blocking. Errors (Error::config): "Failed to lock agent.toml: {}", "Failed to read agent.toml:
// {}", "Failed to parse agent.toml: {}" (before or after the change), "Failed to serialise
// agent.toml: {}", "Failed to write agent.toml: {}". Nothing is written on any of them.
core::Result<void> edit_agent_toml(const std::filesystem::path& agent_dir, std::string_view table, std::string_view key,
                                   const core::toml::Value& value, std::optional<std::size_t> position = std::nullopt);

}  // namespace vellomar::agent
