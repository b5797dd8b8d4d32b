// The built-in catalogue of installable MCP servers that the dashboard offers, each with a
// ready server definition for an agent's .mcp.json, and the reader of a user catalogue file
// holding more items in the same form.
#pragma once

#include "agent/mcp_config.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::agent {

struct McpCatalogItem {
    std::string id;
    std::string name;
    std::string description;
    std::string category;
    std::string author;
    std::vector<std::string> tags;
    bool featured = false;
    bool requires_oauth = false;
    McpServerDef default_def;
    std::vector<std::string> required_env;

    friend bool operator==(const McpCatalogItem&, const McpCatalogItem&) = default;
};

// The ten built-in rows, a fresh list on every call. Each row's env maps every required
// variable to the placeholder "${NAME}".
std::vector<McpCatalogItem> marketplace_catalog();

// A JSON list of items; the error is the reader's description (a missing key is named).
std::expected<std::vector<McpCatalogItem>, std::string> parse_catalog_items(std::string_view json_text);
// A JSON list with every item's ten keys.
std::expected<std::string, std::string> catalog_items_to_json(const std::vector<McpCatalogItem>& items);

}  // namespace vellomar::agent
