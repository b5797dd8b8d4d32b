// The text compression tools: compress_text with the lossless meta-token codec, LLMLingua-2, the
// streaming window or an automatic choice between the first two, and decompress_text, which
// restores what the meta-token codec produced. Nothing outlives a call.
#pragma once

#include "mcp/tool.hpp"

#include <string_view>

namespace vellomar::mcp::tools {

ToolResult handle_compress_text(ToolContext& ctx, const ToolArgs& args);
ToolResult handle_decompress_text(ToolContext& ctx, const ToolArgs& args);

// A JSON array or object once trimmed, or a text holding three of the code markers.
bool detect_structured_content(std::string_view text);

}  // namespace vellomar::mcp::tools
