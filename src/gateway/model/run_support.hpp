// Steps the fresh and the terminal runs share: finding `claude`, the file-guard hook, and how a
// limit reads in a message.
#pragma once

#include "agent/claude_args.hpp"
#include "gateway/model/cli_call.hpp"
#include "gateway/model/launcher.hpp"
#include "gateway/model/model_request.hpp"

#include <chrono>
#include <expected>
#include <optional>
#include <string>

namespace vellomar::gateway::model::detail {

inline constexpr std::string_view CHANNEL_REPLY_TARGET = "vellomar_gateway::channel_reply";

// What one `claude` run is asked for (model_request.hpp).
using RunRequest = ModelRequest;

std::optional<std::string> locate_claude(const CallOptions& options);

// Finds `claude` and prepares the print command of the run (launcher.hpp). Blocking.
std::expected<PreparedCommand, ModelError> prepare_run(const RunRequest& run);

// The run's varying arguments: its model, session, denied tools, the agent's MCP servers and the
// system prompt's file.
agent::ClaudeArgsRequest args_request(const RunRequest& run, const core::CapabilitiesConfig& caps,
                                      const std::optional<PromptFile>& prompt_file);

// The system prompt in a fresh owner-only file (none for an empty prompt): it never goes on the
// command line, where `ps` shows it. The error reads "<spawn_error>: system prompt file: …".
std::expected<std::optional<PromptFile>, std::string> system_prompt_file(const RunRequest& run,
                                                                                       std::string_view spawn_error);

// Installs the agent-file-guard hook; the error text when it could not be. Blocking.
std::optional<std::string> install_hook(const std::filesystem::path& agent_dir, const CallOptions& options);

// "1800", or "0.2" for a limit shorter than a whole second (print_child.hpp).
using model::seconds_text;

// The turn's values as the child sees them (launcher.hpp).
using model::add_turn_env;

}  // namespace vellomar::gateway::model::detail
