// The typed content of one agent's agents/<id>/agent.toml: fifteen sections, read exactly (types,
// integer widths, enumeration texts; unknown keys skipped) and written back in one fixed form.
// The registry, the heartbeat's proactive check and the MCP agent tools read it; the MCP
// agent-update tool writes it.
#pragma once

#include "core/agent_config/agent_info.hpp"
#include "core/agent_config/budget_config.hpp"
#include "core/agent_config/capabilities_config.hpp"
#include "core/agent_config/channels_config.hpp"
#include "core/agent_config/container_config.hpp"
#include "core/agent_config/cultural_context_config.hpp"
#include "core/agent_config/evolution_config.hpp"
#include "core/agent_config/heartbeat_config.hpp"
#include "core/agent_config/memory_config.hpp"
#include "core/agent_config/model_config.hpp"
#include "core/agent_config/permissions_config.hpp"
#include "core/agent_config/proactive_config.hpp"
#include "core/agent_config/prompt_config.hpp"
#include "core/agent_config/ptc_config.hpp"
#include "core/agent_config/sticker_config.hpp"
#include "core/error.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vellomar::core {

namespace tree {
struct Node;
}

struct AgentConfig {
    // Required sections: a document without one of them is refused.
    AgentInfo agent;
    ModelConfig model;
    ContainerConfig container;
    HeartbeatConfig heartbeat;
    BudgetConfig budget;
    PermissionsConfig permissions;
    EvolutionConfig evolution;
    // Optional sections: absent means the record's defaults, except channels (absent: none).
    CapabilitiesConfig capabilities;
    ProactiveConfig proactive;
    std::optional<ChannelsConfig> channels;
    CulturalContextConfig cultural_context;
    PtcConfig ptc;
    StickerConfig sticker;
    MemoryConfig memory;
    PromptConfig prompt;

    // Reads a whole agent.toml. Failure is Error::toml with the reader's message, naming the key
    // and its line and column ("missing field `icon` for key `agent` at line 1 column 1"). Nothing
    // is clamped: callers that load agents apply ProactiveConfig::sanitize and
    // StickerConfig::sanitize themselves.
    static Result<AgentConfig> parse(std::string_view text);
    // The same, of a document already parsed (its syntax errors are the parser's own), for a
    // reader that also takes what the record does not hold from it.
    static Result<AgentConfig> read(const tree::Node& doc);

    // Writes the record alone as a whole agent.toml (tables and keys it does not hold are not
    // kept). Fails (Error::config) only for what TOML cannot hold: a 64-bit unsigned value above
    // 9223372036854775807 or a text that is not valid UTF-8.
    Result<std::string> to_toml() const;

    friend bool operator==(const AgentConfig&, const AgentConfig&) = default;
};

}  // namespace vellomar::core
