// The masked form of the MCP server's own API keys ("vlm_<env>_<32 hex>"), for every text that
// may show or log one: the stdio server's lines and the dashboard's view of config.toml, whose
// [mcp_keys] table is keyed by the keys themselves.
#pragma once

#include <string>
#include <string_view>

namespace vellomar::security {

// Every match of vlm_[a-z]+_([a-f0-9]{32}) becomes vlm_***_<first 4>...<last 4>.
std::string mask_api_keys(std::string_view text);

}  // namespace vellomar::security
