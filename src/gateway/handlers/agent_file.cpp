/*
 * Changes one key of an agent's agent.toml under that agent's lock. The text is read, parsed to
 * make sure the table is there, edited as text, parsed again as an agent definition and only then
 * written over the file. A failing step returns its own message, and since the write comes last, a
 * refused edit leaves the file as it was. The lock object lives until the function returns, so
 * read and write fall in one turn.
 */
#include "gateway/handlers/agent_file.hpp"

#include "core/agent_config/agent_config.hpp"
#include "core/fs.hpp"
#include "core/toml.hpp"

#include <sys/stat.h>

#include <algorithm>

namespace vellomar::gateway::handlers {

namespace {

namespace fs = std::filesystem;

// The mask keeps only the permission bits, so a file at 0600 is replaced by one at 0600. When stat
// fails the mode is 0644.
unsigned agent_file_mode(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return 0644;
    return st.st_mode & 0777;
}

}  // namespace

std::expected<void, std::string> edit_agent_toml(const fs::path& agent_dir, std::string_view table, std::string_view key,
                                                 const core::toml::Value& value) {
    auto lock = AgentFileLock::acquire(agent_dir);
    if (!lock) return std::unexpected(fmt::format("Failed to lock agent.toml: {}", lock.error()));
    const auto path = agent_dir / "agent.toml";
    auto text = core::read_file(path, core::AGENT_FILE_READ_LIMIT);
    if (!text) return std::unexpected(fmt::format("Failed to read agent.toml: {}", text.error().detail()));
    auto doc = core::toml::parse(*text);
    if (!doc) return std::unexpected(fmt::format("Failed to parse agent.toml: {}", doc.error().detail()));
    const auto& entries = doc->entries;
    // Names are compared whole against the top level, so "model.local" does not reach a table
    // nested in [model].
    auto section = std::find_if(entries.begin(), entries.end(), [&](const core::tree::Entry& e) { return e.key == table; });
    if (section == entries.end() || section->value.kind != core::tree::Node::Kind::Table)
        return std::unexpected(fmt::format("agent.toml missing [{}] section", table));
    auto edited = core::toml::set_key(*text, table, key, value);
    if (!edited) return std::unexpected(fmt::format("Failed to serialise agent.toml: {}", edited.error().detail()));
    // The change must leave a file the registry still loads; otherwise the agent would vanish.
    if (auto reads = core::AgentConfig::parse(*edited); !reads)
        return std::unexpected(fmt::format("Failed to parse agent.toml: {}", reads.error().detail()));
    if (auto w = core::atomic_write(path, *edited, {.mode = agent_file_mode(path)}); !w)
        return std::unexpected(fmt::format("Failed to write agent.toml: {}", w.error().detail()));
    return {};
}

}  // namespace vellomar::gateway::handlers
