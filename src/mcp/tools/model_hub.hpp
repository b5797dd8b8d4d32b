// The model hub tools: search the curated catalogue and the hub for GGUF models that fit this
// machine's memory, and download one file of a hub repository into <home>/models with resume and
// the mirror as fallback.
#pragma once

#include "mcp/tool.hpp"

namespace vellomar::mcp::tools {

ToolResult handle_model_search(ToolContext& ctx, const ToolArgs& args);
ToolResult handle_model_download(ToolContext& ctx, const ToolArgs& args);

}  // namespace vellomar::mcp::tools
