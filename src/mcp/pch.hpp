// Precompiled for the MCP library: core's set plus nlohmann json, which every file of it
// reads or writes.
#pragma once

#include "core/pch.hpp"

#include <nlohmann/json.hpp>
