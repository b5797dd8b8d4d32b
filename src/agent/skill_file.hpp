// One skill file read apart: its YAML front matter as SkillMeta, its Markdown body and the
// scripts beside it; and the installation of a skill file into a skills directory. The MCP skill
// tools and the dashboard's skill installation use these; the registry keeps whole texts only.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::agent {

enum class SkillType { Atomic, Functional, Planning };
enum class ComposeMode { Parallel, Sequential, Conditional };

// "atomic", "parallel": the words of the front matter.
std::string_view as_str(SkillType t);
std::string_view as_str(ComposeMode m);

struct SkillMeta {
    std::string name;
    std::string description;
    std::string trigger;
    std::vector<std::string> tools;
    std::vector<std::string> tags;
    std::string author;
    std::string version;
    std::vector<std::string> requires_list;  // the front matter key `requires` (a C++ keyword)
    SkillType skill_type = SkillType::Atomic;
    ComposeMode compose_mode = ComposeMode::Parallel;

    friend bool operator==(const SkillMeta&, const SkillMeta&) = default;
};

struct ParsedSkill {
    SkillMeta meta;
    std::string body;
};

// Splits one skill's text into its front matter and its body; `fallback_name` names a skill whose
// front matter has none, `origin` names the text in the log. Error: "No closing --- for
// frontmatter". Front matter the YAML reader refuses is logged and gives default metadata.
std::expected<ParsedSkill, std::string> parse_skill_text(std::string text, std::string_view fallback_name,
                                                         std::string_view origin);

// Writes a skill text, unchanged and atomically, to <skills_dir>/<meta.name>.md (replacing a file
// of that name) and creates the quarantine directory; `fallback_name` names it when its front
// matter has no name. A name that is not one plain file name (a slash or a backslash in it) is
// refused before any directory is made. Blocking.
std::expected<ParsedSkill, std::string> install_skill_text(std::string_view text, std::string_view fallback_name,
                                                           const std::filesystem::path& skills_dir,
                                                           const std::filesystem::path& quarantine_dir);

}  // namespace vellomar::agent
