// Reading the process environment. A value that is not valid UTF-8 counts as unset: every caller
// treats it as text, and a broken byte would otherwise travel into logs, paths and JSON.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vellomar::core::env {

// The variable's value when it is set (possibly empty) and valid UTF-8.
std::optional<std::string> text(std::string_view name);

// True when the variable reads "1", "yes" or "true", in any case and with surrounding blanks.
bool truthy(std::string_view name);

}  // namespace vellomar::core::env
