// Changing one value of an agent's agent.toml for the dashboard. The file is the person's: one
// value changes and every other byte (comments, order, quoting, tables of other subsystems) stays.
// The result must still read as an agent definition, it replaces the file whole (keeping the
// file's mode, since it may hold channel tokens), and edits of one agent take turns on
// <agent dir>/.agent.toml.lock (core/agent_file_lock.hpp).
#pragma once

#include "core/agent_file_lock.hpp"
#include "core/toml_edit.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vellomar::gateway::handlers {

using core::AGENT_TOML_LOCK;
using core::AgentFileLock;

// Sets [table] key = value in <agent dir>/agent.toml. Blocking. Errors: "Failed to lock
// agent.toml: {}", "Failed to read agent.toml: {}", "Failed to parse agent.toml: {}",
// "agent.toml missing [{table}] section", "Failed to serialise agent.toml: {}", "Failed to write
// agent.toml: {}". Nothing is written on any of them.
std::expected<void, std::string> edit_agent_toml(const std::filesystem::path& agent_dir, std::string_view table,
                                                 std::string_view key, const core::toml::Value& value);

}  // namespace vellomar::gateway::handlers
