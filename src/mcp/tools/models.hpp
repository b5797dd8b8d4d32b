// The local model tools: the GGUF models of the models directory with their memory estimates,
// loading and unloading a model through an engine built for the call (a load lasts as long as
// the call), and the curated models that fit this machine's memory.
#pragma once

#include "mcp/tool.hpp"

namespace vellomar::mcp::tools {

ToolResult handle_model_list(ToolContext& ctx, const ToolArgs& args);
ToolResult handle_model_load(ToolContext& ctx, const ToolArgs& args);
ToolResult handle_model_unload(ToolContext& ctx, const ToolArgs& args);
ToolResult handle_model_recommend(ToolContext& ctx, const ToolArgs& args);

}  // namespace vellomar::mcp::tools
