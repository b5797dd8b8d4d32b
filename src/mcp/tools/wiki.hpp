// The agent wiki tools: list, read, write and search an agent's wiki under
// <home>/agents/<id>/wiki, rebuild its side index, its statistics, lint report, likely duplicates, link graph and exports. Reads of another agent's
// wiki pass that agent's wiki_visible_to (the health checks too); a write goes only to the caller's own wiki.
#pragma once

#include "mcp/tool.hpp"

#include <filesystem>
#include <string_view>

namespace vellomar::mcp::tools {

ToolResult wiki_ls(ToolContext& ctx, const ToolArgs& args);
ToolResult wiki_read(ToolContext& ctx, const ToolArgs& args);
ToolResult wiki_write(ToolContext& ctx, const ToolArgs& args);
ToolResult wiki_search(ToolContext& ctx, const ToolArgs& args);
ToolResult wiki_rebuild_fts(ToolContext& ctx, const ToolArgs& args);
ToolResult wiki_stats(ToolContext& ctx, const ToolArgs& args);
ToolResult wiki_lint(ToolContext& ctx, const ToolArgs& args);
ToolResult wiki_dedup(ToolContext& ctx, const ToolArgs& args);
ToolResult wiki_graph(ToolContext& ctx, const ToolArgs& args);
ToolResult wiki_export(ToolContext& ctx, const ToolArgs& args);

// Whether `caller` may read `owner`'s wiki: the owner always; otherwise `[capabilities]
// wiki_visible_to` of the owner's agent.toml, read by parsing the file ("*" admits every agent,
// a missing file or key admits every agent, a file that does not parse admits none).
bool check_wiki_visibility(const std::filesystem::path& home, std::string_view owner, std::string_view caller);

}  // namespace vellomar::mcp::tools
