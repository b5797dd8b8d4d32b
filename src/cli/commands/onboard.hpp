// `vellomar onboard`: first-time set-up of the home directory: config.toml and the default agent.
// With --yes it asks nothing and takes the defaults; the gateway start runs it that way when
// config.toml is missing. Existing files are kept: running it again never loses configuration.
#pragma once

#include "cli/cli.hpp"
#include "cli/command_result.hpp"
#include "core/error.hpp"

#include <filesystem>
#include <string>

namespace vellomar::cli::commands {

// The default agent's id, also the fallback of every "default agent" lookup.
inline constexpr std::string_view DEFAULT_AGENT_ID = "nimo";

struct OnboardAnswers {
    std::string agent_id = std::string(DEFAULT_AGENT_ID);
    std::string display_name = "Nimo";
    std::string api_key;  // empty: rely on the `claude` login
};

// What the closing hint suggests: `run` onboards on its way to starting the gateway, so telling
// the user to start it would send them to a second one.
enum class AfterOnboarding { SuggestGatewayStart, GatewayStarting };

// Writes what is missing of config.toml and the answers' agent under `home`, printing one line
// per step.
core::Result<void> run_onboarding(const std::filesystem::path& home, const OnboardAnswers& answers,
                                  AfterOnboarding after = AfterOnboarding::SuggestGatewayStart);

CommandResult onboard(const Cli& cli);

}  // namespace vellomar::cli::commands
