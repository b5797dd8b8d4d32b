// The shared wiki tools: the one knowledge base under <home>/shared/wiki that every agent reads
// and writes (list, read, write, search, delete, statistics, lint, namespace status), the page
// checks a write passes (schema, credentials, fallback content) and the claimed-author scan its
// audit record carries; and the tools between an agent's own wiki and the rest of the system
// (sharing a page, the trust store's audit and history views).
#pragma once

#include "mcp/tool.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::mcp::tools {

inline constexpr std::size_t MAX_SHARED_PAGE_BYTES = 524288;

std::filesystem::path resolve_shared_wiki_dir(const std::filesystem::path& home);
// The four subdirectories and the three side files, each made only when missing.
std::optional<std::string> ensure_shared_wiki_dir(const std::filesystem::path& dir);
// The six required front-matter fields and a trust within [0, 1]; the error text, or nothing.
std::optional<std::string> validate_wiki_frontmatter(std::string_view page);
// The label of the first credential form found anywhere in the page.
std::optional<std::string_view> contains_sensitive_pattern(std::string_view page);
// The first marker of content written while live tools were failing, in its table spelling.
std::optional<std::string_view> detect_fallback_content(std::string_view body);
// Agent ids the page claims as its authors, unique, in byte order.
std::vector<std::string> detect_claimed_authors_in_wiki(std::string_view page);
// The body after the front matter, leading line feeds removed; the whole text without one.
std::string_view frontmatter_body(std::string_view page);

ToolResult shared_wiki_ls(ToolContext& ctx, const ToolArgs& args);
ToolResult shared_wiki_read(ToolContext& ctx, const ToolArgs& args);
ToolResult shared_wiki_write(ToolContext& ctx, const ToolArgs& args);
ToolResult shared_wiki_search(ToolContext& ctx, const ToolArgs& args);
ToolResult shared_wiki_delete(ToolContext& ctx, const ToolArgs& args);
ToolResult shared_wiki_stats(ToolContext& ctx, const ToolArgs& args);
ToolResult shared_wiki_lint(ToolContext& ctx, const ToolArgs& args);
ToolResult wiki_namespace_status(ToolContext& ctx, const ToolArgs& args);

ToolResult wiki_share(ToolContext& ctx, const ToolArgs& args);
ToolResult wiki_trust_audit(ToolContext& ctx, const ToolArgs& args);
ToolResult wiki_trust_history(ToolContext& ctx, const ToolArgs& args);

}  // namespace vellomar::mcp::tools
