// The agent wiki tools: list, read, write and search an agent's wiki under
// <home>/agents/<id>/wiki, rebuild its side index, its statistics, lint report, likely duplicates, link graph and exports. Reads of another agent's
// wiki pass that agent's wiki_visible_to (the health checks too); a write goes only to the caller's own wiki.
#pragma once

#include "mcp/tool.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vellomar::memory::wiki {
struct LintReport;
}  // namespace vellomar::memory::wiki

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

// The helpers the agent and shared wiki tools share.
// <home>/agents/<id>/wiki of a well-formed id ("Invalid agent_id" otherwise); `create` makes the
// agent directory (writers), readers create nothing.
std::expected<std::filesystem::path, std::string> resolve_wiki_dir(const std::filesystem::path& home, std::string_view id, bool create);
// The tools' page-path rule: not empty, no "..", not absolute, ".md", not a reserved file.
std::expected<void, std::string> validate_wiki_page_path(std::string_view page_path);
// A front-matter value as the listings show it: trimmed, then stripped of double and then single
// quotes at both ends; the first non-empty occurrence of the key.
std::optional<std::string> frontmatter_value(std::string_view text, std::string_view key);
// A JSON string holding a decimal whole number (optional leading "+"), and one holding a float.
std::optional<std::uint64_t> unsigned_text(std::optional<std::string_view> v);
std::optional<float> float_text(std::optional<std::string_view> v);
// The store's findings of a lint report as both lint tools list them: orphan pages (their heading
// followed by `orphan_note`), broken links, stale pages. False when there are none.
bool append_lint_findings(std::string& out, const memory::wiki::LintReport& report, std::string_view orphan_note);

}  // namespace vellomar::mcp::tools
