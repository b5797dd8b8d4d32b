// Chooses the layer and importance of a new memory from its text and the kind of event that
// produced it. The MCP memory and mood tools call it before storing.
#pragma once

#include "core/memory_types.hpp"

#include <string_view>
#include <utility>

namespace vellomar::memory {

// Importance is in [1, 10]. Procedural is never chosen.
std::pair<core::MemoryLayer, double> classify(std::string_view text, std::string_view event_type);

}  // namespace vellomar::memory
