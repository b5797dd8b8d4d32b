// The frozen system prompt of one interactive agent session: named modules (base text, persona,
// skills, memory, wiki, contract, session stamp), each opened by a marker line, with the byte
// range of every module and a SHA-256 of the whole. Built once when a session starts.
#pragma once

#include "agent/agent_registry.hpp"
#include "core/error.hpp"
#include "core/time.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::agent {

inline constexpr std::string_view SHARED_BASE_TEXT =
    "You are a Vellomar AI agent running within the Claude Code SDK.\n"
    "Follow your SOUL.md identity and behavioral directives.\n"
    "Use MCP tools to interact with channels, memory, and other agents.\n"
    "Always respond in the language matching the user's input.\n";

// Bytes of wiki knowledge a session prompt may carry.
inline constexpr std::size_t WIKI_CONTEXT_BUDGET = 8000;

struct PromptModule {
    std::string name;
    std::size_t offset = 0;  // where the module's marker line begins
    std::size_t length = 0;  // marker line through the closing "\n\n"
};

struct SystemPromptSnapshot {
    std::string content;
    std::string content_hash;  // SHA-256 of content, 64 lower-case hex digits
    std::vector<PromptModule> modules;
    core::Timestamp frozen_at{};

    // Hashes the content and stamps the current UTC time.
    SystemPromptSnapshot(std::string content, std::vector<PromptModule> modules);
};

// The wiki knowledge of the wiki directory at `wiki_dir`, within `budget` bytes; empty when it
// has none.
using WikiContextSource = std::function<core::Result<std::string>(const std::filesystem::path& wiki_dir, std::size_t budget)>;

// Never fails: a missing source leaves its module out, a failing wiki leaves it out with a warning.
SystemPromptSnapshot build_system_prompt(const LoadedAgent& agent);
SystemPromptSnapshot build_system_prompt(const LoadedAgent& agent, const WikiContextSource& wiki);

}  // namespace vellomar::agent
