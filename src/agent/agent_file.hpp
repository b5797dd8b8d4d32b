// Changing one value of an agent's agent.toml. The file is the person's: one value changes and
// every other byte (comments, order, quoting, the tables other subsystems keep there) stays. The
// file must read as an agent definition before and after, it is replaced whole (keeping its mode,
// since it may hold channel tokens), and writers of one agent take turns on its file lock
// (core/agent_file_lock.hpp). The dashboard's edits and `vellomar agent pause`/`resume` go here.
#pragma once

#include "core/error.hpp"
#include "core/toml_edit.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::core::tree {
struct Node;
}

namespace vellomar::agent {

// Sets [table] key = value in <agent dir>/agent.toml (`position`: see core::toml::set_key).
// Blocking. Errors (Error::config): "Failed to lock agent.toml: {}", "Failed to read agent.toml:
// {}", "Failed to parse agent.toml: {}" (before or after the change), "Failed to serialise
// agent.toml: {}", "Failed to write agent.toml: {}". Nothing is written on any of them.
core::Result<void> edit_agent_toml(const std::filesystem::path& agent_dir, std::string_view table, std::string_view key,
                                   const core::toml::Value& value, std::optional<std::size_t> position = std::nullopt);

// One change of a list: a key set or removed, or a whole table removed (`key` unused).
struct TomlChange {
    enum class Kind : std::uint8_t { Set, Remove, RemoveTable };
    Kind kind = Kind::Set;
    std::string table;
    std::string key;
    core::toml::Value value;

    static TomlChange set(std::string table, std::string key, core::toml::Value value) {
        return {Kind::Set, std::move(table), std::move(key), std::move(value)};
    }
    static TomlChange remove(std::string table, std::string key) { return {Kind::Remove, std::move(table), std::move(key), {}}; }
    static TomlChange remove_table(std::string table) { return {Kind::RemoveTable, std::move(table), {}, {}}; }
};

// Works out the changes from the file as it stands under the lock (parsed as TOML); its error
// text refuses the edit and comes back unchanged (Error::config), nothing written.
using TomlChangePlan = std::function<std::expected<std::vector<TomlChange>, std::string>(const core::tree::Node& document)>;

// Every change in order, checked once as an agent definition and written once, under the same
// lock and with the same errors as the single form. An empty list writes nothing.
core::Result<void> edit_agent_toml(const std::filesystem::path& agent_dir, std::span<const TomlChange> changes);
core::Result<void> edit_agent_toml(const std::filesystem::path& agent_dir, const TomlChangePlan& plan);
// The same checks without the write: whether the edit would pass now.
core::Result<void> check_agent_toml_edit(const std::filesystem::path& agent_dir, const TomlChangePlan& plan);

// Nothing when `agent_id` may report to `reports_to` (empty and "none" mean nobody), else the
// refusal text: itself, an agent that does not exist, or a cycle. `home` holds `agents/`.
std::optional<std::string> validate_reports_to(const std::filesystem::path& home, std::string_view agent_id,
                                               std::string_view reports_to);

}  // namespace vellomar::agent
