#include "cli/commands/onboard.hpp"

#include "agent/text_io.hpp"
#include "core/blocking_pool.hpp"
#include "core/blocking_work.hpp"

#include "agent/agent_registry.hpp"
#include "cli/commands/agent_create.hpp"
#include "cli/commands/agent_dir.hpp"
#include "core/agent_id.hpp"
#include "cli/commands/term_style.hpp"
#include "cli/home.hpp"
#include "cli/prompt.hpp"
#include "core/agent_config/agent_config.hpp"
#include "core/record_io.hpp"
#include "core/claude_locate.hpp"
#include "core/fs.hpp"
#include "security/keyfile_creator.hpp"

#include <fmt/core.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <optional>
#include <utility>

#include <unistd.h>

namespace vellomar::cli::commands {

namespace {

namespace fs = std::filesystem;

core::Result<std::string> toml_string(std::string_view key, std::string_view value) {
    core::record::Writer w;
    w.key = key;
    std::string out;
    core::record::write_text(w, out, value);
    if (w.error) return core::fail(core::Error::config(*w.error));
    return out;
}

// config.toml as onboarding leaves it. A given API key is stored only sealed, beside an empty
// plain key, which is the layout every reader of the key expects.
core::Result<std::string> render_config(const fs::path& home, const OnboardAnswers& a) {
    auto agent = toml_string("default_agent", a.agent_id);
    if (!agent) return core::fail(agent.error());
    std::string text = fmt::format("[general]\nlog_level = \"warn\"\ndefault_agent = {}\n", *agent);
    if (!a.api_key.empty()) {
        auto sealed = security::encrypt_api_key(a.api_key, home);
        if (!sealed) return core::fail(core::Error::security("Failed to seal the API key"));
        auto value = toml_string("anthropic_api_key_enc", *sealed);
        if (!value) return core::fail(value.error());
        text += fmt::format("\n[api]\nanthropic_api_key = \"\"\nanthropic_api_key_enc = {}\n", *value);
    }
    return text;
}

// The default agent: the agent template's values, with the main agent's permissions and the
// self-improvement switches on.
core::Result<std::string> default_agent_toml(const NewAgent& agent) {
    return render_agent_toml(agent, [](core::AgentConfig& config) {
        auto& p = config.permissions;
        p.can_create_agents = true;
        p.can_send_cross_agent = true;
        p.can_modify_own_skills = true;
        p.can_modify_own_soul = false;
        p.can_schedule_tasks = true;
        p.allowed_channels = {"*"};
        set_onboarding_evolution(config.evolution);
    });
}

core::Result<OnboardAnswers> ask_answers(Prompt& prompt, bool config_exists) {
    OnboardAnswers a;
    std::string typed = prompt.ask("Agent name", DEFAULT_AGENT_ID);
    a.agent_id = normalise_agent_name(typed);
    while (!core::is_agent_name(a.agent_id)) {
        // Without more input the fallback that ask() returns is not what the user chose.
        if (prompt.input_ended()) return core::fail(invalid_agent_name(a.agent_id));
        fmt::print("  \"{}\" is not a valid agent name: use lowercase letters, digits and hyphens, 1-64 "
                   "characters, no hyphen at either end.\n",
                   typed);
        typed = prompt.ask("Agent name", DEFAULT_AGENT_ID);
        if (prompt.input_ended() && typed == DEFAULT_AGENT_ID) return core::fail(invalid_agent_name(a.agent_id));
        a.agent_id = normalise_agent_name(typed);
    }
    a.display_name = prompt.ask("Display name", typed == DEFAULT_AGENT_ID ? std::string_view(a.display_name) : typed);
    if (!config_exists) a.api_key = prompt.ask_secret("Anthropic API key (leave empty to use your `claude` login)");
    fmt::print("\n");
    return a;
}

// A home is set up once it has config.toml and a main agent; the main agent's id and directory.
std::optional<std::pair<std::string, fs::path>> existing_main_agent(const fs::path& home) {
    if (!agent::present(home / "config.toml")) return std::nullopt;
    std::error_code ec;
    if (!fs::is_directory(home / "agents", ec)) return std::nullopt;
    agent::AgentRegistry registry(home / "agents");
    if (!registry.scan()) return std::nullopt;
    for (const auto* loaded : survey_agents(registry).agents)
        if (loaded->config.agent.role == core::AgentRole::Main) return std::make_pair(loaded->dir_name(), loaded->dir);
    return std::nullopt;
}

}  // namespace

void set_onboarding_evolution(core::EvolutionConfig& e) {
    e.skill_auto_activate = true;
    e.skill_security_scan = true;
    e.gvu_enabled = true;
    e.cognitive_memory = true;
    e.max_silence_hours = 12.0;
    e.max_gvu_generations = 3;
    e.observation_period_hours = 24.0;
    e.skill_token_budget = 2500;
    e.max_active_skills = 5;
}

core::Result<OnboardingPlan> plan_onboarding(const fs::path& home, const OnboardAnswers& a) {
    if (!core::is_agent_name(a.agent_id)) return core::fail(invalid_agent_name(a.agent_id));
    OnboardingPlan plan{.answers = a, .config_text = std::nullopt};
    if (agent::present(home / "config.toml")) return plan;
    // The home directory will hold the installation key when a key is sealed.
    if (!a.api_key.empty())
        if (auto made = create_home(home); !made)
            return core::fail(core::Error::config(fmt::format("Failed to create {}: {}", home.string(), made.error().detail())));
    auto text = render_config(home, a);
    if (!text) return core::fail(text.error());
    plan.config_text = std::move(*text);
    return plan;
}

namespace {

NewAgent onboarding_agent(const OnboardAnswers& a) {
    return NewAgent{.id = a.agent_id,
                    .display_name = a.display_name,
                    .role = core::AgentRole::Main,
                    .reports_to = "",
                    .icon = "🤖",
                    .trigger = "@" + a.display_name};
}

// A directory that staging made and that is to go again unless what was staged in it is published.
// Only an empty one is removed.
struct MadeDir {
    fs::path path;
    MadeDir() = default;
    MadeDir(MadeDir&& o) noexcept : path(std::exchange(o.path, {})) {}
    MadeDir& operator=(MadeDir&&) = delete;
    ~MadeDir() {
        if (!path.empty()) ::rmdir(path.c_str());
    }
};

}  // namespace

// The plan's files written and synced under names no reader takes, not yet in place. agents/
// goes last (it is the first member), after the staged agent in it.
struct StagedOnboarding {
    MadeDir made_agents;
    NewAgent agent;
    fs::path config_path;
    bool write_config = false;
    std::optional<core::Result<StagedAgent>> agent_dir;
    std::optional<core::Result<core::StagedFile>> config;
};

namespace {

core::Result<StagedOnboarding> stage_onboarding(const fs::path& home, const OnboardingPlan& plan, const fs::path& vellomar_bin,
                                                const std::function<void(const fs::path& staged)>& written = {}) {
    if (auto made = create_home(home); !made)
        return core::fail(core::Error::config(fmt::format("Failed to create {}: {}", home.string(), made.error().detail())));
    StagedOnboarding staged;
    staged.agent = onboarding_agent(plan.answers);
    auto agent_toml = default_agent_toml(staged.agent);
    if (!agent_toml) return core::fail(agent_toml.error());
    staged.config_path = home / "config.toml";
    staged.write_config = plan.config_text && !agent::present(staged.config_path);
    std::error_code ec;
    if (!fs::is_directory(home / "agents", ec)) staged.made_agents.path = home / "agents";
    // The config file is written and synced while the agent directory is, so the wait for the disk
    // is paid once for both; it is linked into place after the agent, as it always was.
    core::run_in_parallel(staged.write_config ? 2 : 1, 2, [&](std::size_t i) {
        if (i == 0) staged.agent_dir.emplace(stage_agent_directory(home, staged.agent, *agent_toml, {.vellomar_bin = vellomar_bin, .written = written}));
        else staged.config.emplace(core::StagedFile::stage(staged.config_path, *plan.config_text));
    });
    return staged;
}

core::Result<OnboardingWritten> publish_onboarding(StagedOnboarding& staged, AfterOnboarding after) {
    // From here what was staged stays, as a write that was never staged would.
    staged.made_agents.path.clear();
    const auto& agent = staged.agent;
    auto& agent_dir = *staged.agent_dir;
    if (!agent_dir) return core::fail(agent_dir.error());
    const bool was_staged = agent_dir->staged();
    auto created = agent_dir->publish();
    if (!created) return core::fail(created.error());
    const auto dir = agent_dir->path();
    auto agent_line = [&] {
        if (*created == CreateOutcome::AlreadyExists)
            fmt::print("  • Agent '{}' already exists at {}, kept as it is\n", agent.id, dir.string());
        else
            fmt::print("  {} Created agent '{}' ({}) at {}\n", commands::green_bold("✓"), agent.id, core::as_str(agent.role),
                       dir.string());
    };

    OnboardingWritten written;
    written.agent_made_elsewhere = was_staged && *created == CreateOutcome::AlreadyExists;
    const auto& config_path = staged.config_path;
    if (!staged.write_config) {
        fmt::print("  • Kept existing {}\n", config_path.string());
    } else {
        // Owner-only from the start: the file may hold sealed keys now and plain ones later.
        auto& config = *staged.config;
        auto made = config ? config->publish() : core::Result<core::ExclusiveCreate>(core::fail(std::move(config.error())));
        if (!made) {
            agent_line();
            return core::fail(core::Error::config(fmt::format("Failed to write config.toml: {}", made.error().detail())));
        }
        written.config_written = made->created;
        if (made->created) fmt::print("  {} Wrote {}\n", commands::green_bold("✓"), config_path.string());
        else fmt::print("  • Kept existing {}\n", config_path.string());
    }
    agent_line();
    if (after == AfterOnboarding::SuggestGatewayStart)
        fmt::print("\n  {} {}\n", commands::cyan("→"),
                   commands::dimmed("Run `vellomar doctor` to check the set-up, then `vellomar gateway` to start."));
    else
        fmt::print("\n");
    return written;
}

// config.toml as the first run left it: the plan's text, written now or by another process.
core::Result<void> check_first_run_config(const fs::path& home, const OnboardingPlan& plan, const OnboardingWritten& written) {
    if (written.config_written) return {};
    auto now = core::read_file(home / "config.toml");
    const bool same = now && plan.config_text && *now == *plan.config_text;
    if (now) ::explicit_bzero(now->data(), now->size());
    if (same) return {};
    return core::fail(core::Error::config(fmt::format(
        "{} was written by another process while the gateway started; start the gateway again", (home / "config.toml").string())));
}

}  // namespace

core::Result<OnboardingWritten> write_onboarding(const fs::path& home, const OnboardingPlan& plan, AfterOnboarding after) {
    auto staged = stage_onboarding(home, plan, core::resolve_vellomar_bin());
    if (!staged) return core::fail(std::move(staged.error()));
    return publish_onboarding(*staged, after);
}

struct FirstRun::State {
    fs::path home;
    OnboardingPlan plan;
    // Resolved before the staging starts: the gateway sets variables while it runs.
    fs::path vellomar_bin;
    Staged on_staged;
    std::future<core::Result<StagedOnboarding>> staged;
};

FirstRun::FirstRun(fs::path home, OnboardingPlan plan, Staged staged, Post post)
    : state_(std::make_unique<State>()) {
    state_->home = std::move(home);
    state_->plan = std::move(plan);
    state_->vellomar_bin = core::resolve_vellomar_bin();
    state_->on_staged = std::move(staged);
    std::promise<core::Result<StagedOnboarding>> staging;
    state_->staged = staging.get_future();
    // The state outlives the job: the destructor waits for its result.
    std::move_only_function<void()> job = [state = state_.get(), staging = std::move(staging)]() mutable {
        bool told = false;
        auto tell = [state, &told](std::optional<agent::PendingAgent> agent) {
            if (told || !state->on_staged) return;
            told = true;
            state->on_staged(std::move(agent));
        };
        std::optional<core::Result<StagedOnboarding>> result;
        std::exception_ptr error;
        try {
            auto written = [state, &tell](const fs::path& dir) { tell(agent::PendingAgent{onboarding_agent(state->plan.answers).id, dir}); };
            result.emplace(stage_onboarding(state->home, state->plan, state->vellomar_bin, written));
        } catch (...) {
            error = std::current_exception();
        }
        tell(std::nullopt);
        // Last: the destructor frees the state as soon as the result is there.
        if (error) staging.set_exception(error);
        else staging.set_value(std::move(*result));
    };
    if (post) post(std::move(job));
    else core::post_blocking(std::move(job));
}

FirstRun::~FirstRun() {
    if (!state_->staged.valid()) return;
    try {
        // Taken here, so what was staged and never published goes before this returns.
        auto unpublished = state_->staged.get();
    } catch (...) {
    }
}

core::Result<void> FirstRun::finish() {
    auto staged = state_->staged.get();
    if (!staged) return core::fail(staged.error());
    auto written = publish_onboarding(*staged, AfterOnboarding::GatewayStarting);
    if (!written) return core::fail(written.error());
    // The start took the agent from its staged files; another process's is a different one.
    if (written->agent_made_elsewhere && state_->on_staged)
        return core::fail(core::Error::config(fmt::format(
            "{} was created by another process while the gateway started; start the gateway again",
            (state_->home / "agents" / staged->agent.id).string())));
    return check_first_run_config(state_->home, state_->plan, *written);
}

core::Result<void> write_first_run(const fs::path& home, const OnboardingPlan& plan) {
    FirstRun run(home, plan);
    return run.finish();
}

core::Result<void> run_onboarding(const fs::path& home, const OnboardAnswers& a, AfterOnboarding after) {
    auto plan = plan_onboarding(home, a);
    if (!plan) return core::fail(plan.error());
    auto written = write_onboarding(home, *plan, after);
    if (!written) return core::fail(written.error());
    return {};
}

CommandResult onboard(const Cli& cli) {
    const bool yes = std::get<cli::commands::Onboard>(cli.command).yes;
    const auto home = vellomar_home();
    fmt::print("Vellomar onboarding\nHome: {}\n\n", home.string());
    if (auto main = existing_main_agent(home)) {
        // A second main agent would compete with the first for every unaddressed message.
        fmt::print("  • Already set up: main agent '{}' at {}, kept as it is\n"
                   "    (`vellomar agent create` adds more agents.)\n",
                   main->first, main->second.string());
        fmt::print("\n  {} {}\n", commands::cyan("→"),
                   commands::dimmed("Run `vellomar doctor` to check the set-up, then `vellomar gateway` to start."));
        return {};
    }
    OnboardAnswers answers;
    if (!yes) {
        Prompt prompt;
        auto asked = ask_answers(prompt, agent::present(home / "config.toml"));
        if (!asked) return core::fail(asked.error());
        answers = std::move(*asked);
    }
    return run_onboarding(home, answers);
}

}  // namespace vellomar::cli::commands
