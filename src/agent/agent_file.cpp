#include "agent/agent_file.hpp"

#include "core/agent_config/agent_config.hpp"
#include "core/agent_file_lock.hpp"
#include "core/fs.hpp"

#include <fmt/core.h>

#include <sys/stat.h>

namespace vellomar::agent {

namespace {

namespace fs = std::filesystem;

unsigned kept_file_mode(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return 0644;
    return st.st_mode & 0777;
}

std::unexpected<core::Error> config_failure(std::string_view what, std::string_view detail) {
    return core::fail(core::Error::config(fmt::format("{}: {}", what, detail)));
}

}  // namespace

core::Result<void> edit_agent_toml(const fs::path& agent_dir, std::string_view table, std::string_view key,
                                   const core::toml::Value& value, std::optional<std::size_t> position) {
    auto lock = core::AgentFileLock::acquire(agent_dir);
    if (!lock) return config_failure("Failed to lock agent.toml", lock.error());
    const auto path = agent_dir / "agent.toml";
    auto text = core::read_file(path, core::AGENT_FILE_READ_LIMIT);
    if (!text) return config_failure("Failed to read agent.toml", text.error().detail());
    // The typed reader decides whether the file is an agent definition at all.
    if (auto before = core::AgentConfig::parse(*text); !before)
        return config_failure("Failed to parse agent.toml", before.error().detail());
    auto edited = core::toml::set_key(*text, table, key, value, position);
    if (!edited) return config_failure("Failed to serialise agent.toml", edited.error().detail());
    // A change that leaves a file the registry no longer loads would make the agent vanish.
    if (auto after = core::AgentConfig::parse(*edited); !after)
        return config_failure("Failed to parse agent.toml", after.error().detail());
    if (auto w = core::atomic_write(path, *edited, {.mode = kept_file_mode(path)}); !w)
        return config_failure("Failed to write agent.toml", w.error().detail());
    return {};
}

}  // namespace vellomar::agent
