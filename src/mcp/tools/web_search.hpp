// The web search tool: one GET of a public HTML results page (VELLOMAR_WEB_SEARCH_API_BASE, the
// real site by default), the first result texts picked out of it with class selectors, answered
// as a short numbered list. No account and no state.
#pragma once

#include "mcp/tool.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace vellomar::mcp {
class McpContext;
}

namespace vellomar::mcp::tools {

inline constexpr std::string_view WEB_SEARCH_BASE_VARIABLE = "VELLOMAR_WEB_SEARCH_API_BASE";
inline constexpr std::string_view WEB_SEARCH_DEFAULT_BASE = "https://html.duckduckgo.com";
// Sending the request and reading the whole page.
inline constexpr std::chrono::milliseconds WEB_SEARCH_LIMIT{10'000};

// Up to five result texts of at least 11 bytes, numbered and separated by empty lines: the
// snippets, else the titles, else the link texts; "No results found." when none qualifies.
std::string extract_search_results(std::string_view html);

// The answer text of one search for the query within `limit`; failures are answer texts too.
std::string search_web(McpContext& mcp, std::string_view query, std::chrono::milliseconds limit = WEB_SEARCH_LIMIT);

ToolResult web_search(ToolContext& ctx, const ToolArgs& args);

}  // namespace vellomar::mcp::tools
