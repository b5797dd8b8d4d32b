// Finding a chat channel's bot token for an agent: its own `[channels.<channel>]` token in
// agents/<id>/agent.toml, else the first one up its `[agent] reports_to` chain. Used by the
// gateway's per-agent bots, delegation answers and scheduled messages.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vellomar::security {

// The agent's own token: `bot_token_enc` when it is a non-empty string that opens, else a
// non-empty `bot_token`. None for a missing, unreadable or invalid file, a missing table, or an
// agent id that is not a valid id (that one logs a warning: it is never joined into a path).
std::optional<std::string> read_agent_channel_token(const std::filesystem::path& home, std::string_view agent_id,
                                                    std::string_view channel);

// Tries the agent and then up to seven superiors named by `reports_to`. Stops with none at an
// agent without a superior, at a cycle, after the eighth agent, or at an invalid agent id (the
// last three with a warning).
std::optional<std::string> resolve_agent_channel_token_via_reports_to(const std::filesystem::path& home,
                                                                      std::string_view agent_id,
                                                                      std::string_view channel);

}  // namespace vellomar::security
