// The fixed catalogue of 125 tools the MCP server offers, in the order `tools/list` shows them,
// and the answers to `initialize` and `tools/list`, built once per process.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <span>
#include <string>
#include <string_view>

namespace vellomar::mcp {

struct ToolParam {
    std::string_view name;
    std::string_view description;
    bool required;
};

struct ToolDef {
    std::string_view name;
    std::string_view description;
    std::span<const ToolParam> params;
};

std::span<const ToolDef> tool_catalogue();

// The seven tools an external client may see and call.
inline constexpr std::string_view EXTERNAL_TOOL_WHITELIST[] = {
    "send_message", "memory_search", "memory_store", "memory_read", "wiki_read", "wiki_write", "wiki_search",
};
bool is_external_tool(std::string_view name);

// {"description", "inputSchema":{"properties", "required", "type":"object"}, "name"}
nlohmann::json build_tool_schema(const ToolDef& tool);

// The complete response lines (without the line feed) for a request id given as JSON text.
// `version` is the running version the command line resolved.
std::string initialize_response(std::string_view id_json, std::string_view version);
std::string tools_list_response(std::string_view id_json, bool is_external);

}  // namespace vellomar::mcp
