// `vellomar onboard`: first-time set-up of the home directory: config.toml and the default agent.
// With --yes it asks nothing and takes the defaults; the gateway start runs it that way when
// config.toml is missing. Existing files are kept: running it again never loses configuration.
#pragma once

#include "agent/pending_agent.hpp"
#include "cli/cli.hpp"
#include "cli/command_result.hpp"
#include "core/agent_config/evolution_config.hpp"
#include "core/error.hpp"

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

namespace vellomar::cli::commands {

// The default agent's id, also the fallback of every "default agent" lookup.
inline constexpr std::string_view DEFAULT_AGENT_ID = "nimo";

struct OnboardAnswers {
    std::string agent_id = std::string(DEFAULT_AGENT_ID);
    std::string display_name = "Nimo";
    std::string api_key;  // empty: rely on the `claude` login
};

// The self-improvement switches onboarding turns on for the agents it writes; the setup wizard's
// agents get the same.
void set_onboarding_evolution(core::EvolutionConfig& evolution);

// What the closing hint suggests: `run` onboards on its way to starting the gateway, so telling
// the user to start it would send them to a second one; the setup wizard goes on to its own agent.
enum class AfterOnboarding { SuggestGatewayStart, GatewayStarting, WizardContinues };

// Onboarding in two halves, so that a gateway start can listen before anything is written: the
// plan holds config.toml's text when the file is missing (sealing a given API key creates the key
// file, the only write), and `write_onboarding` writes what is missing of it and of the answers'
// agent.
struct OnboardingPlan {
    OnboardAnswers answers;
    std::optional<std::string> config_text;
};
core::Result<OnboardingPlan> plan_onboarding(const std::filesystem::path& home, const OnboardAnswers& answers);

// The agent directory comes first and config.toml, which marks a home as set up, last: a failure
// or a crash in between leaves no config.toml, so the next `gateway` onboards again and keeps the
// agent. Prints one line per file once both are there (the agent's line also when config.toml
// then fails). `config_written` says whether config.toml is the plan's text written now, rather
// than one that was already there.
struct OnboardingWritten {
    bool config_written = false;
    // The agent was staged, but another process put one of its name in place first (kept).
    bool agent_made_elsewhere = false;
};
core::Result<OnboardingWritten> write_onboarding(const std::filesystem::path& home, const OnboardingPlan& plan,
                                                 AfterOnboarding after = AfterOnboarding::SuggestGatewayStart);

// A gateway's first run, which took its settings from the plan before writing it. Its files are
// written and synced on the blocking pool from construction on, under names no reader takes, so
// the wait for the disk overlaps the start; `finish` waits for them, puts them in place as
// write_onboarding does and checks that config.toml holds the plan's text. One that another
// process wrote meanwhile is refused (its settings, a dashboard token among them, would be ignored
// until the next start), with an error asking for a new start. A first run that goes without
// `finish` (a gateway that could not listen) removes what it wrote, agents/ too when it made it,
// so the home is still a new one.
// `staged`, when given, is called once from the writing thread: with the new agent's directory
// name and where its files are while they are synced, or with nothing when no agent is on its way
// (one already there, or a write that failed). Whoever reads the agent from there is told, by
// `finish` refusing the start, when another process put an agent of that name in place first.
// `after`, when valid, is waited for before anything is written.
class FirstRun {
public:
    using Staged = std::function<void(std::optional<agent::PendingAgent> agent)>;
    // Hands the staging job to where it runs; none: the blocking pool, at once.
    using Post = std::function<void(std::move_only_function<void()> job)>;
    FirstRun(std::filesystem::path home, OnboardingPlan plan, Staged staged = {}, Post post = {});
    FirstRun(const FirstRun&) = delete;
    FirstRun& operator=(const FirstRun&) = delete;
    ~FirstRun();
    core::Result<void> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Both halves of a first run at once.
core::Result<void> write_first_run(const std::filesystem::path& home, const OnboardingPlan& plan);

// Both halves at once.
core::Result<void> run_onboarding(const std::filesystem::path& home, const OnboardAnswers& answers,
                                  AfterOnboarding after = AfterOnboarding::SuggestGatewayStart);

CommandResult onboard(const Cli& cli);

}  // namespace vellomar::cli::commands
