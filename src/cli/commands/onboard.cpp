#include "cli/commands/onboard.hpp"

#include "cli/commands/agent_create.hpp"
#include "cli/commands/strict_agent_id.hpp"
#include "cli/commands/term_style.hpp"
#include "cli/home.hpp"
#include "core/agent_config/agent_config.hpp"
#include "core/agent_config/record_io.hpp"
#include "core/fs.hpp"
#include "security/keyfile_creator.hpp"

#include <fmt/core.h>

#include <cstdio>

#include <termios.h>
#include <unistd.h>

namespace vellomar::cli::commands {

namespace {

namespace fs = std::filesystem;

bool onboard_present(const fs::path& path) {
    std::error_code ec;
    auto st = fs::symlink_status(path, ec);
    return !ec && st.type() != fs::file_type::not_found;
}

core::Result<std::string> toml_string(std::string_view key, std::string_view value) {
    core::agent_toml::Writer w;
    w.key = key;
    std::string out;
    core::agent_toml::write_text(w, out, value);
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
    auto base = render_agent_toml(agent);
    if (!base) return base;
    auto config = core::AgentConfig::parse(*base);
    if (!config) return core::fail(config.error());
    auto& p = config->permissions;
    p.can_create_agents = true;
    p.can_send_cross_agent = true;
    p.can_modify_own_skills = true;
    p.can_modify_own_soul = false;
    p.can_schedule_tasks = true;
    p.allowed_channels = {"*"};
    auto& e = config->evolution;
    e.skill_auto_activate = true;
    e.skill_security_scan = true;
    e.gvu_enabled = true;
    e.cognitive_memory = true;
    e.max_silence_hours = 12.0;
    e.max_gvu_generations = 3;
    e.observation_period_hours = 24.0;
    e.skill_token_budget = 2500;
    e.max_active_skills = 5;
    return config->to_toml();
}

// One line of standard input without its line break; none at end of input.
std::optional<std::string> read_line() {
    std::string line;
    for (int c; (c = std::fgetc(stdin)) != EOF;) {
        if (c == '\n') return line;
        line += static_cast<char>(c);
    }
    if (line.empty()) return std::nullopt;
    return line;
}

std::string ask(std::string_view question, std::string_view fallback) {
    fmt::print("{} [{}]: ", question, fallback);
    std::fflush(stdout);
    auto answer = read_line();
    if (!answer || answer->empty()) return std::string(fallback);
    if (answer->back() == '\r') answer->pop_back();
    return answer->empty() ? std::string(fallback) : *answer;
}

// Typed without echo when standard input is a terminal.
std::string ask_secret(std::string_view question) {
    fmt::print("{}: ", question);
    std::fflush(stdout);
    termios saved{};
    const bool tty = ::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (tty) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    auto answer = read_line().value_or("");
    if (tty) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        fmt::print("\n");
    }
    if (!answer.empty() && answer.back() == '\r') answer.pop_back();
    return answer;
}

core::Result<OnboardAnswers> ask_answers(bool config_exists) {
    OnboardAnswers a;
    const std::string typed = ask("Agent name", DEFAULT_AGENT_ID);
    a.agent_id = normalise_agent_name(typed);
    if (!is_strict_agent_id(a.agent_id)) return core::fail(invalid_agent_name(a.agent_id));
    a.display_name = ask("Display name", typed == DEFAULT_AGENT_ID ? std::string_view(a.display_name) : typed);
    if (!config_exists) a.api_key = ask_secret("Anthropic API key (leave empty to use your `claude` login)");
    fmt::print("\n");
    return a;
}

}  // namespace

core::Result<void> run_onboarding(const fs::path& home, const OnboardAnswers& a) {
    if (!is_strict_agent_id(a.agent_id)) return core::fail(invalid_agent_name(a.agent_id));
    // The home directory will hold the installation key.
    if (auto made = core::create_dirs(home, 0700); !made)
        return core::fail(core::Error::config(fmt::format("Failed to create {}: {}", home.string(), made.error().detail())));

    const auto config_path = home / "config.toml";
    if (onboard_present(config_path)) {
        fmt::print("  • Kept existing {}\n", config_path.string());
    } else {
        auto text = render_config(home, a);
        if (!text) return core::fail(text.error());
        // Owner-only from the start: the file may hold sealed keys now and plain ones later.
        auto created = core::create_exclusive_owner_only(config_path, *text);
        if (!created)
            return core::fail(core::Error::config(fmt::format("Failed to write config.toml: {}", created.error().detail())));
        if (created->created) fmt::print("  {} Wrote {}\n", style::green_bold("✓"), config_path.string());
        else fmt::print("  • Kept existing {}\n", config_path.string());
    }

    NewAgent agent{.id = a.agent_id,
                   .display_name = a.display_name,
                   .role = core::AgentRole::Main,
                   .reports_to = "",
                   .icon = "🤖",
                   .trigger = "@" + a.display_name};
    const auto dir = home / "agents" / agent.id;
    if (onboard_present(dir)) {
        fmt::print("  • Agent '{}' already exists at {}, kept as it is\n", agent.id, dir.string());
    } else {
        auto agent_toml = default_agent_toml(agent);
        if (!agent_toml) return core::fail(agent_toml.error());
        if (auto written = write_agent_directory(dir, agent, *agent_toml); !written) return written;
        fmt::print("  {} Created agent '{}' ({}) at {}\n", style::green_bold("✓"), agent.id, core::as_str(agent.role),
                   dir.string());
    }
    fmt::print("\n  {} {}\n", style::cyan("→"),
               style::dimmed("Run `vellomar doctor` to check the set-up, then `vellomar gateway` to start."));
    return {};
}

CommandResult onboard(const Cli& cli) {
    const bool yes = std::get<cli::commands::Onboard>(cli.command).yes;
    const auto home = vellomar_home();
    fmt::print("Vellomar onboarding\nHome: {}\n\n", home.string());
    OnboardAnswers answers;
    if (!yes) {
        auto asked = ask_answers(onboard_present(home / "config.toml"));
        if (!asked) return std::unexpected(asked.error());
        answers = std::move(*asked);
    }
    if (auto done = run_onboarding(home, answers); !done) return std::unexpected(done.error());
    return {};
}

}  // namespace vellomar::cli::commands
