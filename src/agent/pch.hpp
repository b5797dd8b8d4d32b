// Precompiled for the agent library: core's set plus nlohmann json, which the documents it
// reads (.mcp.json, the MCP catalogue) are parsed with.
#pragma once

#include "core/pch.hpp"

#include <nlohmann/json.hpp>
