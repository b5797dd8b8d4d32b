// How .mcp.json server entries are read, shared by .mcp.json itself and the MCP catalogue (whose
// items carry one as `default_def`). Internal: only the .cpp files that read these documents
// include it.
#pragma once

#include "agent/mcp_config.hpp"
#include "core/record_io.hpp"
#include "core/text_map_codec.hpp"

#include <string_view>

namespace vellomar::agent {

// The keys of one server entry, which may not be repeated.
bool is_entry_key(std::string_view key);

}  // namespace vellomar::agent

namespace vellomar::core::record {

template <>
struct Schema<agent::McpServerDef> {
    using S = agent::McpServerDef;
    static constexpr std::string_view name = "McpServerDef";
    static constexpr FieldInfo fields[] = {
        req<&S::command>("command"),
        opt<&S::args>("args"),
        opt<TextMapCodec, &S::env>("env"),  // a name given twice keeps its last value
    };
};

}  // namespace vellomar::core::record
