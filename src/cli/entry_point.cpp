#include "cli/commands/term_style.hpp"
#include "cli/dispatch.hpp"
#include "cli/grammar.hpp"
#include "cli/home.hpp"
#include "cli/runtime.hpp"
#include "cli/startup.hpp"
#include "cli_doctor/doctor_checks.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/utf8.hpp"
#include "redaction/toggle.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <variant>
#include <vector>

namespace vellomar::cli {

namespace {

constexpr std::string_view LOG_FILE_PREFIX = "gateway.log";

// The --force-disable-redaction switch. A refusal ends the process with 2.
CommandResult force_disable_redaction(const std::filesystem::path& home) {
    std::string operator_name = core::env::text("USER").or_else([] { return core::env::text("USERNAME"); }).value_or("unknown");
    auto outcome = redaction::force_disable_from_cli(home, core::env::text("VELLOMAR_REDACTION"), std::move(operator_name));
    if (outcome == redaction::ForceDisableOutcome::Refused)
        return std::unexpected(CommandError::exit_quietly(EXIT_REFUSED));
    return {};
}

// Every way out after logging is live: queued log lines reach the file, runtime threads end.
int finish(int status) {
    shutdown_runtime();
    log::flush_and_stop();
    std::fflush(stdout);
    return status;
}

// The folders a run is about to make for the home (the home and those above it that are missing),
// deepest first.
std::vector<std::filesystem::path> missing_folders(const std::filesystem::path& home) {
    std::vector<std::filesystem::path> missing;
    std::error_code ec;
    for (auto dir = home; !std::filesystem::exists(dir, ec) && dir.has_relative_path(); dir = dir.parent_path())
        missing.push_back(dir);
    return missing;
}

// A run that failed on a home it had to make takes that away again where nothing but its own log
// went into it: a start refused before the home is set up (a port in use, say) leaves no folder
// that the next start would take for an installation. Anything else in it stays, and so does it.
void remove_unset_home(const std::filesystem::path& home, const std::vector<std::filesystem::path>& made) {
    std::error_code ec;
    const auto logs = home / "logs";
    for (const auto& entry : std::filesystem::directory_iterator(home, ec))
        if (entry.path() != logs) return;
    std::vector<std::filesystem::path> own;
    for (const auto& entry : std::filesystem::directory_iterator(logs, ec)) {
        if (!entry.is_regular_file(ec) || !entry.path().filename().string().starts_with(LOG_FILE_PREFIX)) return;
        own.push_back(entry.path());
    }
    for (const auto& file : own) std::filesystem::remove(file, ec);
    std::filesystem::remove(logs, ec);
    // Each only when empty: a folder that something else made meanwhile stays.
    for (const auto& dir : made) std::filesystem::remove(dir, ec);
}

}  // namespace

LogFilterChoice choose_log_filter(const std::optional<std::string>& variable,
                                  const std::function<std::optional<std::string>()>& read_config) {
    auto pick = [](const std::string& text, std::string source) {
        auto filter = log::Filter::parse(text);
        return LogFilterChoice{filter ? *filter : *log::Filter::parse("warn"), std::move(source), filter.has_value()};
    };
    if (variable) return pick(*variable, fmt::format("{}={}", LOG_FILTER_VARIABLE, *variable));
    if (auto level = read_config()) return pick(*level, fmt::format("config.toml [general] log_level={}", *level));
    return pick("warn", "default=warn");
}

int entry_point(int argc, char** argv) {
    // The TLS layer (OpenSSL 3) sets itself up on first use, so nothing is installed here.
    auto found_home = find_vellomar_home();
    if (!found_home) {
        fmt::print(stderr, "{}\n", found_home.error());
        return 1;
    }
    const auto home = std::move(*found_home);
    const auto logs = home / "logs";
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    auto parsed = parse_cli(args);

    // `doctor` and `status` look at an installation; on a machine without one they must not leave
    // a home behind (which would also make the next `run` think it had been set up), so they log
    // to standard error only.
    std::error_code missing;
    const bool inspect_only = parsed && (std::holds_alternative<commands::Doctor>(parsed->command) ||
                                         std::holds_alternative<commands::Status>(parsed->command));
    const auto made = missing_folders(home);
    if (!(inspect_only && !std::filesystem::exists(logs, missing))) {
        // Said with the folder and what failed: a home of another user's (made by `sudo vellomar`),
        // a read-only disk, a VELLOMAR_HOME that points at a file.
        auto created = create_home(home);
        if (created) created = core::create_dirs(logs);
        std::optional<std::string> failure;
        if (!created) failure = fmt::format("cannot set up the home folder {}: {}", home.string(), created.error().detail());
        else if (auto error = log::start_file_writer(logs, std::string(LOG_FILE_PREFIX)))
            failure = fmt::format("cannot initialise the log file writer: {}", *error);
        if (failure && inspect_only) {
            // Their checks are what tells a person what is wrong with the home (a log file of
            // root's, say): they go on without the log file.
            fmt::print(stderr, "[vellomar] {}; logging to standard error only\n", *failure);
        } else if (failure) {
            fmt::print(stderr, "[vellomar] {}\n", *failure);
            if (auto problem = cli_doctor::home_access_problem(home)) fmt::print(stderr, "[vellomar] {}\n", *problem);
            remove_unset_home(home, made);
            return 1;
        }
    }
    // A start on a home with files it cannot use (root's, after one `sudo` run) would fail later,
    // inside a store ("attempt to write a readonly database") or a turn: it says which, and how to
    // give them back, before anything starts. What the start writes before its sign-in serves is
    // looked at here; the rest of the home (up to 50,000 entries, some milliseconds each thousand)
    // is walked beside the sign-in, and nothing else is written or served before that walk is over.
    const bool starts = parsed && (std::holds_alternative<commands::Run>(parsed->command) ||
                                   std::holds_alternative<commands::Gateway>(parsed->command));
    // The whole home is looked at here when something is amiss (the refusal names all of it) and
    // for a start that writes to the home before it runs (--force-disable-redaction).
    if (starts && made.empty()) {
        auto problem = cli_doctor::start_files_problem(home);
        if (problem || parsed->force_disable_redaction)
            if (auto whole = cli_doctor::home_access_problem(home)) problem = std::move(whole);
        if (problem) {
            fmt::print(stderr, "[vellomar] cannot start: {}\n", *problem);
            return finish(1);
        }
    }

    const auto leave = [&](int status) {
        status = finish(status);
        if (status != 0 && !made.empty()) remove_unset_home(home, made);
        return status;
    };

    auto choice = choose_log_filter(core::env::text(LOG_FILTER_VARIABLE), read_config_log_level);
    // A hook's standard error is its answer to `claude` (a refusal's reason reaches the model):
    // nothing else may be written there.
    const bool hook = parsed && std::holds_alternative<commands::Hook>(parsed->command);
    const bool understood = choice.understood;
    log::set_filter(std::move(choice.filter));
    // Said where it helps: when debugging, or when the filter given did not read (the default
    // stands in, which its writer must know); otherwise every command would open with it.
    if (!hook && (!understood || log::enabled(log::Level::Debug, "vellomar_cli::entry_point")))
        fmt::print(stderr, "[vellomar] effective log level: {}\n", choice.source);
    // Escape codes belong on a terminal; a log redirected to a file or a pipe stays plain text.
    log::set_stderr_colour(commands::colour_stderr());

    if (!parsed) {
        std::fputs(parsed.error().out.c_str(), stdout);
        std::fputs(parsed.error().err.c_str(), stderr);
        return leave(parsed.error().status);
    }
    const Cli& cli = *parsed;

    if (cli.force_disable_redaction)
        if (auto forced = force_disable_redaction(home); !forced) return leave(report(forced));
    // Only handed on to child processes; nothing in this program reads it.
    if (cli.redact) ::setenv("VELLOMAR_REDACT_CLI_FLAG", cli.redact->c_str(), 1);

    const int status = leave(report(run(cli)));
    // The short commands (`version`, `status`, `agent list`, and the hook that `claude` starts
    // before every tool call) open nothing that a destructor must close, and no thread of theirs
    // outlives the run: they leave without the static destructors, libstdc++'s streams and the
    // libraries' clean-up (OpenSSL's among them), a tenth of such a short run or more. Their
    // output is flushed first.
    const auto* agent = std::get_if<commands::Agent>(&cli.command);
    const bool agent_list = agent && agent->command && std::holds_alternative<agent_commands::List>(*agent->command);
    if (std::holds_alternative<commands::Version>(cli.command) || std::holds_alternative<commands::Hook>(cli.command) ||
        std::holds_alternative<commands::Status>(cli.command) || agent_list) {
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}

}  // namespace vellomar::cli
