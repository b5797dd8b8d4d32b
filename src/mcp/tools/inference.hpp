// The local inference tools: the engine's switch, availability and model counts, the mode the
// inference manager picks and which local servers answer, the detected hardware, and where the
// confidence router would send a prompt. Each call builds its own engine from the current
// inference.toml and drops it when it returns, so nothing an engine starts outlives the call.
#pragma once

#include "mcp/tool.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>

namespace vellomar::inference {
class InferenceEngine;
}

namespace vellomar::mcp::tools {

ToolResult handle_inference_status(ToolContext& ctx, const ToolArgs& args);
ToolResult handle_inference_mode(ToolContext& ctx, const ToolArgs& args);
ToolResult handle_hardware_info(ToolContext& ctx, const ToolArgs& args);
ToolResult handle_route_query(ToolContext& ctx, const ToolArgs& args);

using EngineUse = std::function<boost::asio::awaitable<ToolResult>(inference::InferenceEngine&)>;

// Builds an engine from <home>/inference.toml for this one call, runs `use` on it on the
// server's runtime and drops the engine before returning.
ToolResult with_call_engine(ToolContext& ctx, EngineUse use);

}  // namespace vellomar::mcp::tools
