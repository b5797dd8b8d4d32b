// Turns one of an agent's skills into wiki page proposals without a model: each "## " section
// becomes a concept page, each bold term an entity page, and a source-summary page ties them
// together. Nothing is written here; the caller verifies and applies the proposals.
#pragma once

#include "gateway/skill_lifecycle/compression.hpp"
#include "memory/wiki/wiki_store.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::gateway::skill_lifecycle {

struct Section {
    std::string heading;
    std::string body;
};

struct ExtractionResult {
    std::string skill_name;
    std::string agent_id;
    std::vector<memory::wiki::WikiProposal> concepts;
    std::vector<memory::wiki::WikiProposal> entities;
    memory::wiki::WikiProposal source_page;

    // Concepts, then entities, then the source page.
    std::vector<memory::wiki::WikiProposal> all_proposals() const;
};

inline constexpr std::size_t MAX_EXTRACTED_SECTIONS = 30;
inline constexpr std::size_t MAX_EXTRACTED_ENTITIES = 10;

ExtractionResult extract_heuristic(const CompressedSkill& skill, std::string_view agent_id);

// True when the skill's source-summary page exists under the wiki directory.
bool is_already_extracted(std::string_view skill_name, const std::filesystem::path& wiki_dir);

// A lower-case file-name slug: ASCII letters and digits and CJK ideographs kept, runs of anything
// else one "-", none at the ends, cut to 80 characters.
std::string sanitize_for_path(std::string_view text);

// A front-matter scalar: line breaks removed, double-quoted (backslashes and quotes escaped) when
// it holds a character YAML would read as syntax.
std::string yaml_quote(std::string_view text);

// The lines of a skill text: split at line feeds, a carriage return before each dropped, no
// further line after a final line feed.
std::vector<std::string_view> skill_lines(std::string_view text);

// The kept "## " sections of a skill text, its front matter skipped.
std::vector<Section> parse_sections(std::string_view text);

}  // namespace vellomar::gateway::skill_lifecycle
