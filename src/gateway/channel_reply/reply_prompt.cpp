/*
 * Gathers a reply's prompt sections as parts in a fixed order and joins them twice: once whole,
 * once without the sender's part. The order follows the calls in the builder, so moving a call
 * moves its section in the prompt. Skills come from one of two paths, chosen by whether a message
 * was given. Wiki text is looked up while the parts are being added, whereas the sender block is
 * resolved beforehand by a separate coroutine and handed in as finished text. A token estimate for
 * budgets stands beside them and shares no state with the builder.
 */
#include "gateway/channel_reply/reply_prompt.hpp"

#include "agent/contract.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "gateway/prompt/prompt_audit.hpp"
#include "gateway/prompt/prompt_minimal.hpp"
#include "gateway/channel_reply/reply_skills.hpp"
#include "identity/providers/wiki_cache.hpp"
#include "identity/resolve_async.hpp"
#include "memory/wiki/ranked_injection.hpp"

#include <fmt/core.h>

#include <cmath>
#include <limits>

namespace vellomar::gateway::channel_reply {

namespace {

constexpr std::string_view REPLY_PROMPT_TARGET = "vellomar_gateway::channel_reply";
constexpr std::string_view SENDER_SOURCE = "wiki-cache";

// The negated comparison sends NaN to 0 along with zero and negative values. The upper bound is
// tested before the cast because converting an out-of-range float to an integer is undefined
// behaviour. 2.25 gives 3.
std::uint32_t clamped_ceil(float value) {
    const float c = std::ceil(value);
    if (!(c > 0.0f)) return 0;
    if (c >= static_cast<float>(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(c);
}

// The first range also takes in kana and CJK punctuation; Hangul syllables lie outside all four
// and count as ordinary characters.
bool is_reply_ideograph(char32_t c) {
    return (c >= 0x3000 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x2A6DF) ||
           (c >= 0x2A700 && c <= 0x2CEAF);
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

using prompt::PromptParts;

// Returns the bytes added, which the caller records as one "skills" entry. Without ready layers it
// dereferences `message`, so the caller must have checked that there is one.
std::size_t add_ranked_skills(PromptParts& parts, const SystemPromptInputs& in) {
    if (in.skills.empty()) return 0;
    std::vector<std::string> names;
    for (const auto& s : in.skills) names.push_back(s.index_text);
    // The index line names every skill and is not charged to the token budget, so a skill whose
    // text is dropped below is still mentioned.
    std::size_t bytes = parts.add_unlisted(fmt::format("Available skills: {}", joined(names, ", ")));

    static const std::set<std::string> no_active;
    // Ready layers hold plain indices into `skills` and are used unchecked, so they must have been
    // chosen from this same list in this same order.
    const auto layers = in.layers ? *in.layers
                                  : skill_lifecycle::select_layers(skill_lifecycle::rank_skills(*in.message, in.skills),
                                                                   in.active ? *in.active : no_active, in.skills, REPLY_SKILL_LAYERS);
    std::uint32_t remaining = in.skill_token_budget;
    for (auto index : layers.full) {
        const auto& s = in.skills[index];
        // An oversized skill is skipped, not the end of the loop, so a later, smaller one may
        // still fit: with 500 tokens and skills of 300, 250 and 150, the first leaves 200, the
        // second is skipped and the third leaves 50. Testing before subtracting keeps the unsigned
        // budget from wrapping.
        if (remaining < s.full_tokens) continue;
        bytes += parts.add_unlisted(fmt::format("## Skill: {}\n{}", s.name, s.full_text));
        remaining -= s.full_tokens;
    }
    // Summaries spend what the full texts left: with 50 tokens remaining, a summary of 60 is
    // skipped and one of 40 still goes in.
    for (auto index : layers.summaries) {
        const auto& s = in.skills[index];
        if (remaining < s.summary_tokens) continue;
        bytes += parts.add_unlisted(fmt::format("## {}: {}", s.name, s.summary));
        remaining -= s.summary_tokens;
    }
    return bytes;
}

std::size_t add_legacy_skills(PromptParts& parts, const agent::LoadedAgent& agent) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& s : agent.skills) files.emplace_back(s.name, s.content);
    auto legacy = prompt::budgeted_legacy_skills(files, prompt::LEGACY_SKILL_BUDGET_BYTES);
    std::size_t bytes = 0;
    for (auto& block : legacy.blocks) bytes += parts.add_unlisted(std::move(block));
    if (legacy.note) bytes += parts.add_unlisted(std::move(*legacy.note));
    return bytes;
}

// Needs a non-null `agent`. The error_code overload makes an unreadable path count as no wiki
// instead of throwing.
std::string wiki_knowledge(const SystemPromptInputs& in) {
    const auto wiki_dir = in.agent->dir / "wiki";
    std::error_code ec;
    if (!std::filesystem::is_directory(wiki_dir, ec)) return {};
    const auto wiki = memory::wiki::WikiStore(wiki_dir).with_trust(in.citation.trust);
    const memory::wiki::CitationContext citation{in.citation.agent_id, in.citation.turn_id, in.citation.session_id,
                                                 in.citation.tracker};
    auto text = memory::wiki::ranked_wiki_injection(wiki, in.message.value_or(""), REPLY_WIKI_BUDGET_BYTES, &citation);
    // Trimming turns whitespace-only text into an empty string, which the caller takes as no wiki
    // section.
    return std::string(core::utf8::trim_end(text));
}

}  // namespace

// An empty team would still give the heading, so the caller checks for members first.
std::string render_team_section(const std::vector<TeamMember>& team) {
    std::string out =
        "## Your Team\nYou have the following sub-agents. Use `spawn_agent` or `send_to_agent` MCP tools to delegate tasks to "
        "them.\n";
    for (const auto& m : team) out += fmt::format("- **{}** ({}) — {}\n", m.display_name, m.name, m.role);
    return out;
}

std::string build_system_prompt(const SystemPromptInputs& in) { return build_reply_system_prompt(in).full; }

ReplySystemPrompt build_reply_system_prompt(const SystemPromptInputs& in) {
    // Minimal mode returns before any part is gathered: skills, team and wiki knowledge are
    // neither read nor passed on.
    if (in.agent && in.agent->config.prompt.mode == core::PromptMode::Minimal) {
        auto full = prompt::build_minimal_system_prompt(*in.agent, in.sender_block, in.pinned);
        auto lasting = in.sender_block.empty() ? full : prompt::build_minimal_system_prompt(*in.agent, "", in.pinned);
        return {std::move(full), std::move(lasting)};
    }

    PromptParts parts;
    if (in.agent) {
        const auto& agent = *in.agent;
        if (agent.soul) parts.add(*agent.soul, "soul");
        if (agent.identity) parts.add(*agent.identity, "identity");
        if (auto contract = agent::contract_to_prompt(agent.contract); !contract.empty()) parts.add(std::move(contract), "contract");
        // The presence of a message decides, not its content: an empty message still takes the
        // ranked path.
        parts.record("skills", in.message ? add_ranked_skills(parts, in) : add_legacy_skills(parts, agent));
    }
    // The sender's index is the part count just before it is added, so no other part may be added
    // between these two lines, or `lasting` would lose that one instead. Without a sender the
    // index is the largest size_t, which matches no part.
    const std::size_t sender_at = in.sender_block.empty() ? std::size_t(-1) : parts.size();
    if (!in.sender_block.empty()) parts.add(in.sender_block, "sender");
    if (!in.team.empty()) parts.add(render_team_section(in.team), "team");
    if (in.agent) {
        if (auto wiki = wiki_knowledge(in); !wiki.empty()) parts.add(fmt::format("## Wiki Knowledge\n{}", wiki), "wiki");
    }
    if (!in.pinned.empty()) parts.add(prompt::pinned_instructions_section(in.pinned), "pinned");
    parts.log_breakdown(in.agent ? std::string_view(in.agent->name()) : std::string_view("unknown"), REPLY_PROMPT_SURFACE);
    if (parts.empty()) return {std::string(DEFAULT_SYSTEM_PROMPT), std::string(DEFAULT_SYSTEM_PROMPT)};
    auto lasting = parts.join_without(sender_at);
    // When the sender is the sole part, `full` holds it but `lasting` comes out empty, so the
    // default sentence stands in.
    return {parts.join(), lasting.empty() ? std::string(DEFAULT_SYSTEM_PROMPT) : std::move(lasting)};
}

// The arguments are taken by value because the coroutine suspends during the lookup, and
// references could dangle by then.
boost::asio::awaitable<std::string> build_sender_block(std::filesystem::path home, std::string session_id,
                                                       std::string user_id) {
    if (user_id.empty()) co_return std::string();
    // Without a colon, find gives npos and substr takes the whole id as the channel; "telegram:42"
    // gives "telegram".
    const auto colon = session_id.find(':');
    const auto kind = identity::ChannelKind::parse_wire(std::string_view(session_id).substr(0, colon));
    auto provider = std::make_shared<const identity::providers::WikiCacheIdentityProvider>(
        identity::providers::WikiCacheIdentityProvider::for_home(home));
    auto resolved = co_await identity::resolve_by_channel_async(std::move(provider), kind, std::move(user_id));
    // The result has two layers: an outer error means the lookup failed and is logged, while an
    // empty inner value means nobody matched and stays silent.
    if (!resolved) {
        log::emit(log::Level::Warn, REPLY_PROMPT_TARGET,
                  fmt::format("build_sender_block: identity provider error: {}", resolved.error().to_string()),
                  {{"provider", std::string(SENDER_SOURCE)}, {"channel", std::string(kind.as_wire())}});
        co_return std::string();
    }
    if (!*resolved) co_return std::string();
    const auto& person = **resolved;
    std::string block = "<sender>\n";
    // Values from the person's page are escaped so that a name holding markup cannot close the
    // block early: "A<B" becomes "A&lt;B".
    block += fmt::format("  <person_id>{}</person_id>\n", xml_escape(person.person_id));
    block += fmt::format("  <display_name>{}</display_name>\n", xml_escape(person.display_name));
    if (!person.roles.empty()) block += fmt::format("  <roles>{}</roles>\n", xml_escape(joined(person.roles, ", ")));
    if (!person.project_ids.empty())
        block += fmt::format("  <project_ids>{}</project_ids>\n", xml_escape(joined(person.project_ids, ", ")));
    block += fmt::format("  <channel>{}</channel>\n", xml_escape(kind.as_wire()));
    block += fmt::format("  <source>{}</source>\n", SENDER_SOURCE);
    block += "</sender>";
    co_return block;
}

std::uint32_t estimate_tokens(std::string_view text) {
    std::uint64_t ideographs = 0, others = 0;
    // `next` moves `i` past a whole code point, so the loop counts characters, not bytes.
    for (std::size_t i = 0; i < text.size();) {
        if (is_reply_ideograph(core::utf8::next(text, i))) ++ideographs;
        else ++others;
    }
    // Summed in 64 bits because two clamped 32-bit terms could wrap. Ten other characters and
    // three ideographs give 3 + 1 + 2 = 6; an empty text gives 1.
    const std::uint64_t sum = std::uint64_t{clamped_ceil(static_cast<float>(others) * 0.25f)} + 1 +
                              clamped_ceil(static_cast<float>(ideographs) / 1.5f);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace vellomar::gateway::channel_reply
