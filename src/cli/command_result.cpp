#include "cli/command_result.hpp"

#include <fmt/core.h>

namespace vellomar::cli {

int report(const CommandResult& result, std::FILE* err) {
    if (result) return 0;
    if (const auto& message = result.error().message()) fmt::print(err, "Error: {}\n", *message);
    return result.error().exit_status();
}

}  // namespace vellomar::cli
