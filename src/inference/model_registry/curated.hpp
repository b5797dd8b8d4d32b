// The built-in catalogue of GGUF models offered for local inference, the hub owners whose
// repositories count as trusted, and the filter by available memory.
#pragma once

#include "inference/model_registry/registry.hpp"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vellomar::inference::model_registry {

// Eleven entries in a fixed order, all recommended; fresh values on every call.
std::vector<RegistryEntry> builtin_registry();

// Copies of the entries whose min_ram_mb is at most `available_mb`, in their order.
std::vector<RegistryEntry> filter_by_hardware(std::span<const RegistryEntry> entries, std::uint64_t available_mb);

// True when the owner (the id before its first "/", or the whole id) is exactly one of the
// trusted owners; no case folding and no prefixes.
bool is_trusted(std::string_view repo);

}  // namespace vellomar::inference::model_registry
