/*
 * Edits agent.toml as text in memory and replaces the file only after the new text has parsed as
 * an agent definition. Both editing routes start in hold_agent_toml, which returns the lock
 * together with the text, so reading, changing and writing form one turn. The single-value form
 * edits directly, while lists, plans and the check without a write meet in apply_plan.
 * validate_reports_to stands apart: it follows reports_to from file to file and writes nothing.
 */
#include "agent/agent_file.hpp"

#include "core/agent_config/agent_config.hpp"
#include "core/agent_file_lock.hpp"
#include "core/agent_id.hpp"
#include "core/fs.hpp"
#include "core/toml.hpp"
#include "core/utf8.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <set>

#include <sys/stat.h>

namespace vellomar::agent {

namespace {

namespace fs = std::filesystem;

// The mask keeps the permission bits and drops the file type: a regular file's 0100600 gives 0600.
// 0644 serves when the file cannot be examined.
unsigned kept_file_mode(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return 0644;
    return st.st_mode & 0777;
}

std::unexpected<core::Error> config_failure(std::string_view what, std::string_view detail) {
    return core::fail(core::Error::config(fmt::format("{}: {}", what, detail)));
}

// agent.toml under its lock, read and known to be an agent definition (the typed reader decides).
struct HeldAgentToml {
    // Held for as long as this struct lives, so callers keep the struct until their write is done.
    core::AgentFileLock lock;
    fs::path path;
    std::string text;
};

// The lock comes before the read; the other way round, another writer could replace the file in
// between and its change would be lost.
core::Result<HeldAgentToml> hold_agent_toml(const fs::path& agent_dir) {
    auto lock = core::AgentFileLock::acquire(agent_dir);
    if (!lock) return config_failure("Failed to lock agent.toml", lock.error());
    auto path = agent_dir / "agent.toml";
    auto text = core::read_file(path, core::AGENT_FILE_READ_LIMIT);
    if (!text) return config_failure("Failed to read agent.toml", text.error().detail());
    // Refused, never given a table: a file without one is no agent's definition.
    if (auto document = core::toml::parse(*text); document) {
        // Reached only when the text is valid TOML. A syntax error falls through to
        // AgentConfig::parse below, which reports it.
        const auto& entries = document->entries;
        const auto agent = std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.key == "agent"; });
        if (agent == entries.end() || agent->value.kind != core::tree::Node::Kind::Table)
            return core::fail(core::Error::config("agent.toml missing [agent] section"));
    }
    if (auto before = core::AgentConfig::parse(*text); !before)
        return config_failure("Failed to parse agent.toml", before.error().detail());
    return HeldAgentToml{std::move(*lock), std::move(path), std::move(*text)};
}

// A change that leaves a file the registry no longer loads would make the agent vanish.
core::Result<void> check_edited(std::string_view edited) {
    if (auto after = core::AgentConfig::parse(edited); !after)
        return config_failure("Failed to parse agent.toml", after.error().detail());
    return {};
}

core::Result<void> write_edited(const fs::path& path, std::string_view edited) {
    if (auto w = core::atomic_write(path, edited, {.mode = kept_file_mode(path)}); !w)
        return config_failure("Failed to write agent.toml", w.error().detail());
    return {};
}

// Declared here for the public functions above its definition; the later unnamed namespace is the
// same one in this source file.
core::Result<void> apply_plan(const fs::path& agent_dir, const TomlChangePlan& plan, bool write);

}  // namespace

core::Result<void> edit_agent_toml(const fs::path& agent_dir, std::string_view table, std::string_view key,
                                   const core::toml::Value& value, std::optional<std::size_t> position) {
    auto held = hold_agent_toml(agent_dir);
    if (!held) return std::unexpected(std::move(held.error()));
    auto edited = core::toml::set_key(held->text, table, key, value, position);
    if (!edited) return config_failure("Failed to serialise agent.toml", edited.error().detail());
    if (auto checked = check_edited(*edited); !checked) return checked;
    return write_edited(held->path, *edited);
}

core::Result<void> edit_agent_toml(const fs::path& agent_dir, std::span<const TomlChange> changes) {
    std::vector<TomlChange> copy(changes.begin(), changes.end());
    // The plan moves `copy` out, so it can deliver the list only once; apply_plan calls it a
    // single time, before this function returns.
    return edit_agent_toml(agent_dir, TomlChangePlan([&copy](const core::tree::Node&) -> std::expected<std::vector<TomlChange>, std::string> {
        return std::move(copy);
    }));
}

core::Result<void> edit_agent_toml(const fs::path& agent_dir, const TomlChangePlan& plan) {
    return apply_plan(agent_dir, plan, true);
}

core::Result<void> check_agent_toml_edit(const fs::path& agent_dir, const TomlChangePlan& plan) {
    return apply_plan(agent_dir, plan, false);
}

namespace {
core::Result<void> apply_plan(const fs::path& agent_dir, const TomlChangePlan& plan, bool write) {
    auto held = hold_agent_toml(agent_dir);
    if (!held) return std::unexpected(std::move(held.error()));
    auto document = core::toml::parse(held->text);
    if (!document) return config_failure("Failed to parse agent.toml", document.error().detail());
    // The plan sees the same text the edits will start from, and the lock is already held, so what
    // it decides cannot be outdated by another writer that takes the lock.
    auto changes = plan(*document);
    if (!changes) return core::fail(core::Error::config(std::move(changes.error())));
    if (changes->empty()) return {};
    std::string edited = std::move(held->text);
    // Each change works on the result of the one before, so order matters: removing a table and
    // then setting a key in it differs from the reverse. A failure at any step drops the text
    // built so far and leaves the file untouched.
    for (const auto& c : *changes) {
        core::Result<std::string> next = c.kind == TomlChange::Kind::Set      ? core::toml::set_key(edited, c.table, c.key, c.value)
                                          : c.kind == TomlChange::Kind::Remove ? core::toml::remove_key(edited, c.table, c.key)
                                                                               : core::toml::remove_table(edited, c.table);
        if (!next) return config_failure("Failed to serialise agent.toml", next.error().detail());
        edited = std::move(*next);
    }
    // Only the final text has to be a valid definition, so a list may pass through states that
    // would be refused on their own.
    if (auto checked = check_edited(edited); !checked) return checked;
    if (!write) return {};
    return write_edited(held->path, edited);
}
}  // namespace

std::optional<std::string> validate_reports_to(const std::filesystem::path& home, std::string_view agent_id,
                                               std::string_view reports_to) {
    if (reports_to.empty() || reports_to == "none") return std::nullopt;
    if (reports_to == agent_id) return fmt::format("Agent '{}' cannot report to itself", agent_id);
    const auto agents = home / "agents";
    std::error_code ec;
    if (!core::is_valid_agent_id(reports_to) || !std::filesystem::exists(agents / std::string(reports_to) / "agent.toml", ec))
        return fmt::format("reports_to '{}' does not exist. Create the agent first or use an empty string for root.", reports_to);
    // Seeded with the agent itself, so a chain that comes back to it is a cycle. With b reporting
    // to c and c to a, setting a to b visits b and c, then fails to insert a and is refused. A
    // loop among other agents further up is refused the same way.
    std::set<std::string, std::less<>> seen{std::string(agent_id)};
    std::string current(reports_to);
    // At most 20 files are read; a chain that is still going by then is accepted.
    for (int step = 0; step < 20; ++step) {
        if (!seen.insert(current).second)
            return fmt::format("Circular reports_to detected: setting '{}'.reports_to='{}' would create a cycle involving '{}'",
                               agent_id, reports_to, current);
        // An id no agent could have ends the chain like a missing file: it never reaches a path.
        if (!core::is_valid_agent_id(current)) return std::nullopt;
        auto text = core::read_bytes(agents / current / "agent.toml", core::AGENT_FILE_READ_LIMIT);
        // A superior whose file cannot be read or parsed ends the chain without an objection, as
        // there is no further link to follow.
        if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
        auto config = core::AgentConfig::parse(*text);
        if (!config) return std::nullopt;
        const std::string_view next = config->agent.reports_to == "none" ? std::string_view{} : std::string_view(config->agent.reports_to);
        if (next.empty()) return std::nullopt;
        // Copied because `next` points into `config`, which is gone at the end of this pass.
        current = std::string(next);
    }
    return std::nullopt;
}

}  // namespace vellomar::agent
