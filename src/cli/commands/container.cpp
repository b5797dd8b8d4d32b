/*
 * Connects to the local container engine, then runs the image build to its end on a one-thread
 * runtime, echoing progress lines as they arrive.
 */
#include "cli/commands/container.hpp"

#include "cli/runtime.hpp"
#include "container/engine_client.hpp"
#include "container/image_build.hpp"
#include "core/runtime.hpp"

#include <fmt/core.h>

#include <cstdio>

namespace vellomar::cli::commands {

CommandResult container_build_images(const Cli& cli) {
    const auto& args = std::get<container_commands::BuildImages>(std::get<commands::Container>(cli.command).command);
    auto client = container::EngineClient::local();
    if (!client) return std::unexpected(CommandError(fmt::format("No container engine: {} (set DOCKER_HOST to its unix:// socket)", client.error())));
    container::BuildRequest request{.base = args.base, .claude_package = args.claude_package};
    // A string_view need not end in a null, so the line is written by its length. The flush shows
    // each line at once even when output goes to a pipe.
    auto progress = [](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    };
    // block_on returns only when the build is over, so client and progress can stay on this stack.
    auto built = runtime(1).block_on(container::build_images(*client, std::move(request), progress));
    if (!built) return std::unexpected(CommandError(built.error()));
    return {};
}

}  // namespace vellomar::cli::commands
