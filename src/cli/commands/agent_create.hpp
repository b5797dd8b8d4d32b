// `vellomar agent create`: writes a new agent directory under <home>/agents from the built-in
// templates. Onboarding writes its default agent through the same pieces.
#pragma once

#include "cli/cli.hpp"
#include "cli/command_result.hpp"
#include "core/agent_config/agent_info.hpp"
#include "core/dir_build.hpp"
#include "core/error.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellomar::core {
struct AgentConfig;
}

namespace vellomar::cli::commands {

struct NewAgent {
    std::string id;  // already checked with core::is_agent_name
    std::string display_name;
    core::AgentRole role = core::AgentRole::Specialist;
    std::string reports_to;
    std::string icon;
    std::string trigger;
};

// The name as typed turned into an id: full Unicode lower-casing, then every U+0020 becomes "-".
std::string normalise_agent_name(std::string_view name);

// "Invalid agent name '{}'. Must be lowercase ...": the refusal of an id that fails the rule.
core::Error invalid_agent_name(std::string_view id);

// The agent.toml template with every value written as an escaped TOML string, so the file reads
// back with exactly these values whatever they contain. Fails only for text that is not UTF-8.
core::Result<std::string> render_agent_toml(const NewAgent& agent);
// The same template read as a record, changed, and written whole: the agents onboarding and the
// setup wizard write carry more settings than the template has lines for.
core::Result<std::string> render_agent_toml(const NewAgent& agent, const std::function<void(core::AgentConfig&)>& change);

// The "## Tool Use" section that ends every SOUL.md written from a template.
extern const std::string_view SOUL_TOOL_USE_SECTION;

// What a creator puts into the new directory beyond the template's files: its own SOUL.md, skill
// files in SKILLS/ and the file-guard hook in .claude/settings.json. They are written into the
// staged directory with the rest, so the agent appears with them or not at all.
struct AgentExtras {
    std::optional<std::string> soul_md;
    std::vector<std::pair<std::string, std::string>> skills;  // file name in SKILLS/, text
    bool file_guard_hook = false;
    // The executable that .mcp.json and the hook name; resolved at the write when absent. A
    // creator that runs beside a change to the environment resolves it beforehand, since reading
    // the environment then would be a data race.
    std::optional<std::filesystem::path> vellomar_bin;
    // Called with the staged directory once its files are written, before they are synced: a
    // reader may take them from there while the sync runs. Not called for an agent already there.
    std::function<void(const std::filesystem::path& staged)> written;
};

// Creates <home>/agents/<id> with SKILLS, memory and .claude, agent.toml (the given text),
// SOUL.md, CLAUDE.md, .mcp.json and the extras. The agent is built in a temporary sibling whose name no agent
// id can take and renamed into place, so agents/<id> is either absent or a whole agent: a crash or
// a full disk leaves no half-made agent behind (and a temporary left by a crash blocks nothing).
// An agent already there is kept untouched (AlreadyExists); a directory there that is not an
// agent is an error naming it.
enum class CreateOutcome { Created, AlreadyExists };
core::Result<CreateOutcome> create_agent_directory(const std::filesystem::path& home, const NewAgent& agent,
                                                   std::string_view agent_toml, const AgentExtras& extras = {});

// create_agent_directory in two halves (see core::StagedDir): staging writes and syncs the
// temporary, `publish` renames it into place. An agent already there at staging is kept and
// published as AlreadyExists; a staged agent never published is removed when it goes.
class StagedAgent {
public:
    core::Result<CreateOutcome> publish();
    std::filesystem::path path() const { return home_ / "agents" / id_; }
    // False when the agent was already there, and publishing keeps it.
    bool staged() const { return dir_.has_value(); }

private:
    friend core::Result<StagedAgent> stage_agent_directory(const std::filesystem::path&, const NewAgent&, std::string_view,
                                                           const AgentExtras&);
    std::filesystem::path home_;
    std::string id_;
    CreateOutcome kept_ = CreateOutcome::AlreadyExists;
    std::optional<core::StagedDir> dir_;
};
core::Result<StagedAgent> stage_agent_directory(const std::filesystem::path& home, const NewAgent& agent,
                                               std::string_view agent_toml, const AgentExtras& extras = {});

CommandResult agent_create(const Cli& cli);

}  // namespace vellomar::cli::commands
