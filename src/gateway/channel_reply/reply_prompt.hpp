// The system prompt of one channel reply: the answering agent's soul, identity and contract, its
// skills ranked against the message within a token budget, who is talking (from the shared
// wiki's person pages), its team, its ranked wiki knowledge and the pinned task instructions.
#pragma once

#include "agent/agent_registry.hpp"
#include "core/html.hpp"
#include "gateway/skill_lifecycle/compression.hpp"
#include "gateway/skill_lifecycle/relevance.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::memory::wiki {
class CitationTracker;
class WikiTrustStore;
}

namespace vellomar::gateway::channel_reply {

inline constexpr std::string_view DEFAULT_SYSTEM_PROMPT =
    "You are Vellomar, a helpful AI assistant. Reply concisely in the user's language.";
inline constexpr std::string_view REPLY_PROMPT_SURFACE = "channel_reply";
inline constexpr std::size_t REPLY_WIKI_BUDGET_BYTES = 6000;

// One sub-agent of the answering agent, as the team section lists it.
struct TeamMember {
    std::string name;
    std::string display_name;
    std::string role;  // the AgentRole variant name ("Specialist", ...)
};

// Where the wiki pages shown in this turn are cited.
struct CitationTarget {
    std::string agent_id;
    std::string turn_id;
    std::string session_id;
    // Where the cited pages are recorded; none: not recorded.
    std::shared_ptr<memory::wiki::CitationTracker> tracker;
    // What the pages are ranked by besides their own trust; none: their own.
    std::shared_ptr<memory::wiki::WikiTrustStore> trust;
};

struct SystemPromptInputs {
    const agent::LoadedAgent* agent = nullptr;
    // The inbound message; without one the agent's own skill files are packed into 10,000 bytes
    // instead of ranking `skills`.
    std::optional<std::string> message;
    std::vector<skill_lifecycle::CompressedSkill> skills;
    std::optional<std::set<std::string>> active;
    // Layers already chosen for `skills`; none: ranked here against the message.
    std::optional<skill_lifecycle::LayerSelection> layers;
    std::uint32_t skill_token_budget = 0;
    std::vector<TeamMember> team;
    std::string pinned;
    CitationTarget citation;
    std::string sender_block;
};

// Soul, identity, contract, skills, sender, team, wiki knowledge and pinned instructions, each
// when present, joined by "\n\n---\n\n"; the minimal prompt for an agent in minimal mode; the
// default sentence when there is nothing at all. Never fails. Reads the agent's wiki.
std::string build_system_prompt(const SystemPromptInputs& inputs);

// The same prompt (`full`), and the same without the sender (`lasting`): what a pooled session of
// the chat starts with and keeps, whoever writes next (the sender goes with each message).
struct ReplySystemPrompt {
    std::string full;
    std::string lasting;
};
ReplySystemPrompt build_reply_system_prompt(const SystemPromptInputs& inputs);

// The team section: the heading, the delegation tools, then "- **display** (name) — role" lines.
std::string render_team_section(const std::vector<TeamMember>& team);

// "<sender>...</sender>" for the person whose page lists this user id for the session's channel
// (the session id up to its first ':'); empty without a user id, without such a person, or when
// the lookup fails (logged as a warning).
boost::asio::awaitable<std::string> build_sender_block(std::filesystem::path home, std::string session_id,
                                                       std::string user_id);

// " & ' < > as &quot; &amp; &apos; &lt; &gt;.
using core::xml_escape;

// The token estimate of session bookkeeping and budgets: ceil(others × 0.25) + 1 +
// ceil(ideographs / 1.5), ideographs being U+3000-U+9FFF, U+F900-U+FAFF, U+20000-U+2A6DF and
// U+2A700-U+2CEAF. Not the cost telemetry's estimate, which counts other ranges.
std::uint32_t estimate_tokens(std::string_view text);

}  // namespace vellomar::gateway::channel_reply
