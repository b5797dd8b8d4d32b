// The language half of skill synthesis: a skill gap becomes the text of a request for a model,
// and the model's answer becomes a checked SKILL.md (kebab-case name, description, tags, body).
// Makes no model call and touches no file; the synthesis pipeline does both.
#pragma once

#include "core/time.hpp"
#include "gateway/skill_lifecycle/gap.hpp"

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::gateway::skill_lifecycle {

inline constexpr std::size_t SYNTHESIZED_NAME_MAX_BYTES = 50;
inline constexpr std::size_t SYNTHESIZED_BODY_MAX_BYTES = 5000;

struct SynthesisInput {
    SynthesisTrigger trigger;
    std::vector<std::string> successful_conversations;
    std::string current_soul;
    std::vector<std::string> existing_skills;
};

struct SynthesizedSkill {
    std::string name;  // final: may carry a suffix that avoids a taken name
    std::string description;
    std::vector<std::string> tags;
    std::string body;
    std::string frontmatter;  // "---\n…\n---"
    std::string content;      // the whole SKILL.md, as written to disk
    std::string rationale;
};

// & < > as entities, so outside text placed between prompt tags cannot open or close one.
std::string escape_xml_content(std::string_view text);

std::string build_synthesis_prompt(const SynthesisInput& input);

// `now` dates the second fallback name ("<name>-MMDD").
std::expected<SynthesizedSkill, std::string> parse_synthesis_response(std::string_view answer,
                                                                     const SynthesisTrigger& trigger,
                                                                     std::span<const std::string> existing_skills,
                                                                     core::Timestamp now = core::now_utc());

// Refuses text holding any credential form the scanner fails a skill for.
std::expected<void, std::string> check_no_sensitive_patterns(std::string_view text);

}  // namespace vellomar::gateway::skill_lifecycle
