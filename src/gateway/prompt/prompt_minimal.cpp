/*
 * Assembles the minimal system prompt as an ordered list of parts, which is logged by size and
 * then joined into one string. The order in which parts are added is the order the model reads
 * them in. Sections that are missing or empty add no part, with one difference: a SOUL or identity
 * that is present counts even when its text is empty.
 */
#include "gateway/prompt/prompt_minimal.hpp"

#include "agent/contract.hpp"
#include "core/utf8.hpp"
#include "gateway/prompt/prompt_audit.hpp"

#include <fmt/core.h>


namespace vellomar::gateway::prompt {

const std::string_view ACTIVE_RETRIEVAL_TOOLS =
    "## Available MCP Tools (#11 Active Retrieval)\n"
    "Wiki / skill / memory content is no longer inlined here — fetch it on demand:\n"
    "- `wiki_search(query)` — full-text + tag search across the shared wiki\n"
    "- `wiki_read(path)` — load a specific wiki page by path\n"
    "- `shared_wiki_search` / `shared_wiki_read` — same for cross-agent wiki\n"
    "- `skill_list()` — enumerate available skills (name + description only)\n"
    "- `skill_load(name)` — load full skill body when you decide to use it\n"
    "- `memory_search(query)` — semantic search over your memory engine\n"
    "- `list_agents()` — current sub-agent roster (display name, role, status)\n"
    "\n"
    "Use these proactively. Don't ask the user what's in the wiki — search it. Don't hallucinate sub-agent names — call "
    "`list_agents`.";

std::string pinned_instructions_section(std::string_view pinned) {
    return fmt::format(
        "## Pinned Task Instructions\nThe user's core task requirements (ALWAYS follow these throughout the conversation):\n{}",
        pinned);
}

std::string build_minimal_system_prompt(const agent::LoadedAgent& agent, std::string_view sender_block,
                                        std::string_view pinned) {
    prompt::PromptParts parts;
    if (agent.soul) {
        // The setting is in KiB: 4 gives a limit of 4096 bytes. It is widened before the
        // multiplication so that the product is computed in size_t.
        const std::size_t limit = static_cast<std::size_t>(agent.config.prompt.minimal_core_kb) * 1024;
        const auto kept = core::truncate_bytes(*agent.soul, limit);
        // A kept text shorter than the SOUL is the sign that it was cut; the note is added beyond
        // the limit.
        if (kept.size() < agent.soul->size())
            parts.add(fmt::format("{}\n\n[truncated for minimal mode; full SOUL available via shared_wiki_read]", kept), "soul_core");
        else
            parts.add(*agent.soul, "soul_core");
    }
    if (agent.identity) parts.add(std::string(core::truncate_bytes(*agent.identity, MINIMAL_IDENTITY_BYTES)), "identity");
    if (auto contract = agent::contract_to_prompt(agent.contract); !contract.empty()) parts.add(std::move(contract), "contract");
    if (!sender_block.empty()) parts.add(std::string(sender_block), "sender");
    // Goes into every minimal prompt, yet stays out of the logged breakdown, which therefore adds
    // up to less than the prompt's real size.
    parts.add_unlisted(std::string(ACTIVE_RETRIEVAL_TOOLS));
    if (!pinned.empty()) parts.add(pinned_instructions_section(pinned), "pinned");
    parts.log_breakdown(agent.name(), MINIMAL_SURFACE);
    return parts.join();
}

}  // namespace vellomar::gateway::prompt
