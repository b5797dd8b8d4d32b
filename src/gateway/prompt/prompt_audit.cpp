/*
 * Assembles a prompt from text parts while recording how many bytes each named section takes, and
 * logs those sizes once the prompt is large. PromptParts keeps two independent lists, the texts to
 * join and the sizes to report: add fills both, whereas add_unlisted and record let a caller add
 * one text and attribute its bytes separately. Two free functions stand apart from this, one
 * reading a token limit from agent.toml and one fitting skill texts into a byte budget.
 */
#include "gateway/prompt/prompt_audit.hpp"

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/toml.hpp"

#include <fmt/core.h>

namespace vellomar::gateway::prompt {

namespace {

constexpr std::string_view PROMPT_AUDIT_TARGET = "prompt_section_audit";

// The result points into the given table, so it must not be used after the tree is gone. Null
// means either no such key or a node that is not a table.
const core::tree::Node* table_member(const core::tree::Node& table, std::string_view key) {
    if (table.kind != core::tree::Node::Kind::Table) return nullptr;
    for (const auto& e : table.entries)
        if (e.key == key) return &e.value;
    return nullptr;
}

}  // namespace

void maybe_log_breakdown(std::string_view agent_id, std::string_view surface, const std::vector<PromptSection>& sections,
                         std::size_t threshold) {
    std::size_t total = 0;
    for (const auto& s : sections) total += s.bytes;
    // The total covers the listed sections only, not separators or unrecorded parts; a total equal
    // to the threshold is logged.
    if (total < threshold) return;
    std::string listed;
    for (const auto& s : sections) listed += fmt::format("{}{}={}", listed.empty() ? "" : ",", s.name, s.bytes);
    log::emit(log::Level::Info, PROMPT_AUDIT_TARGET, "System prompt section breakdown",
              {{"agent_id", std::string(agent_id)},
               {"surface", std::string(surface)},
               {"total_bytes", std::to_string(total)},
               {"sections", std::move(listed)}});
}

void PromptParts::add(std::string text, std::string_view section) {
    // The size is taken before the text is moved away in the next step.
    sections_.push_back({std::string(section), text.size()});
    parts_.push_back(std::move(text));
}

// Returns the size because the text is gone after the move; the caller can pass it, whole or
// divided, to record.
std::size_t PromptParts::add_unlisted(std::string text) {
    const auto bytes = text.size();
    parts_.push_back(std::move(text));
    return bytes;
}

void PromptParts::record(std::string_view section, std::size_t bytes) {
    // Sections of zero bytes are left out here, while add lists even an empty text.
    if (bytes > 0) sections_.push_back({std::string(section), bytes});
}

// The index one past the last part matches none, so nothing is left out.
std::string PromptParts::join() const { return join_without(parts_.size()); }

std::string PromptParts::join_without(std::size_t left_out) const {
    std::string out;
    // Tracked apart from the index because part 0 may be the one left out; testing the index would
    // then start the text with a separator.
    bool first = true;
    for (std::size_t i = 0; i < parts_.size(); ++i) {
        if (i == left_out) continue;
        if (!first) out += PROMPT_PART_SEPARATOR;
        out += parts_[i];
        first = false;
    }
    return out;
}

void PromptParts::log_breakdown(std::string_view agent_id, std::string_view surface) const {
    maybe_log_breakdown(agent_id, surface, sections_, BREAKDOWN_THRESHOLD_BYTES);
}

std::optional<std::uint64_t> read_max_input_tokens(const std::filesystem::path& agent_dir) {
    auto text = core::read_file(agent_dir / "agent.toml");
    if (!text) return std::nullopt;
    auto doc = core::toml::parse(*text);
    if (!doc) return std::nullopt;
    const auto* budget = table_member(*doc, "budget");
    if (!budget) return std::nullopt;
    const auto* value = table_member(*budget, "max_input_tokens");
    // Zero is accepted as a limit; a negative or non-integer value reads as no limit set.
    if (!value || value->kind != core::tree::Node::Kind::Integer || value->integer < 0) return std::nullopt;
    return static_cast<std::uint64_t>(value->integer);
}

// Takes skills in the given order and passes over one that does not fit without stopping, so a
// later, smaller one may still get in. With a budget of 100 and blocks of 60, 50 and 30 bytes, the
// first and third are kept. The heading counts towards the size; the note does not.
LegacySkills budgeted_legacy_skills(const std::vector<std::pair<std::string, std::string>>& skills, std::size_t budget) {
    LegacySkills out;
    // Views of the names in skills, which stays alive for the whole call.
    std::vector<std::string_view> left_out;
    std::size_t total = 0;
    for (const auto& [name, content] : skills) {
        auto block = fmt::format("## Skill: {}\n{}", name, content);
        if (total + block.size() > budget) {
            left_out.push_back(name);
            continue;
        }
        total += block.size();
        out.blocks.push_back(std::move(block));
    }
    if (left_out.empty()) return out;
    std::string names;
    for (std::size_t i = 0; i < left_out.size() && i < LEGACY_SKILL_NAMES_LISTED; ++i)
        names += fmt::format("{}{}", i ? ", " : "", left_out[i]);
    // The listed names are capped, but the count in the note's heading covers all omitted skills.
    if (left_out.size() > LEGACY_SKILL_NAMES_LISTED)
        names += fmt::format(" (and {} more)", left_out.size() - LEGACY_SKILL_NAMES_LISTED);
    out.note = fmt::format(
        "## Skills truncated ({})\n[{}] omitted to keep system prompt under {} bytes — narrow the agent's skill set or migrate "
        "to progressive skill injection (channel_reply path) for relevance-ranked selection.",
        left_out.size(), names, budget);
    return out;
}

}  // namespace vellomar::gateway::prompt
