// UTF-8 checks for text that arrives as raw bytes (environment values, child output, paths).
#pragma once

#include <string>
#include <string_view>

namespace vellomar::core {

bool is_valid_utf8(std::string_view bytes) noexcept;

// The bytes decoded as UTF-8, each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace vellomar::core
