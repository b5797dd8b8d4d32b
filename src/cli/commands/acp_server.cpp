#include "cli/commands/acp_server.hpp"

#include "cli/acp/server.hpp"
#include "cli/commands/version.hpp"

namespace vellomar::cli::commands {

CommandResult acp_server(const Cli&) {
    auto served = acp::run_acp_server(current_version());
    if (!served) return std::unexpected(CommandError(served.error()));
    return {};
}

}  // namespace vellomar::cli::commands
