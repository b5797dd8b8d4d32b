// The skill tools: listing an agent's and the global skills, searching the community index,
// vetting, graduating and extracting a skill into the agent's wiki, the skill bank's fixed
// answers, the team-shared skill pool, and the rollout-to-skill synthesis run and its status.
#pragma once

#include "agent/shared_skills.hpp"
#include "mcp/tool.hpp"

#include <string>
#include <string_view>

namespace vellomar::mcp::tools {

// The `description:` value of a skill file's leading front matter, quotes removed; empty
// without one.
std::string parse_skill_description_from_content(std::string_view content);

// 1 to 64 bytes of ASCII letters, digits, "-" and "_", not beginning or ending with "-".
bool is_safe_path_component(std::string_view text);

// The pool's header rewrite, shared with the dashboard's skill methods.
using agent::update_frontmatter_field;

ToolResult skill_list(ToolContext& ctx, const ToolArgs& args);
ToolResult skill_search(ToolContext& ctx, const ToolArgs& args);
ToolResult skill_security_scan(ToolContext& ctx, const ToolArgs& args);
ToolResult skill_graduate(ToolContext& ctx, const ToolArgs& args);
ToolResult skill_synthesis_run(ToolContext& ctx, const ToolArgs& args);
ToolResult skill_synthesis_status(ToolContext& ctx, const ToolArgs& args);
ToolResult skill_extract(ToolContext& ctx, const ToolArgs& args);
ToolResult skill_bank_search(ToolContext& ctx, const ToolArgs& args);
ToolResult skill_bank_feedback(ToolContext& ctx, const ToolArgs& args);
ToolResult shared_skill_list(ToolContext& ctx, const ToolArgs& args);
ToolResult shared_skill_share(ToolContext& ctx, const ToolArgs& args);
ToolResult shared_skill_adopt(ToolContext& ctx, const ToolArgs& args);

}  // namespace vellomar::mcp::tools
