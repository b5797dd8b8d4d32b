// execute_program: the model runs a short Python, shell or JavaScript program in the program
// sandbox, which may call the agent's own tools back through its socket; only what the program
// finally prints comes back.
#pragma once

#include "mcp/tool.hpp"

namespace vellomar::mcp::tools {

ToolResult execute_program(ToolContext& ctx, const ToolArgs& args);

}  // namespace vellomar::mcp::tools
