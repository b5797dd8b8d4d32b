/*
 * Runs the doctor's checks on a home and turns their results into advice. `doctor_checks` calls
 * each check and fixes the order shown; some checks give a result only when there is something to
 * report. `onboard_fixes` and `repair_hint` then recognise a problem by the check's name and by
 * words in its detail, so a message and the text they look for must change together. The walk of
 * the home and the shorter look at the start files share `HomeLooks`, which counts what this user
 * cannot use and words the problem.
 */
#include "cli_doctor/doctor_checks.hpp"

#include "agent/account_credentials.hpp"
#include "agent/agent_dir.hpp"
#include "agent/agent_hook_installer.hpp"
#include "agent/agent_registry.hpp"
#include "agent/contract.hpp"
#include "cli_doctor/child_guard_check.hpp"
#include "cli_doctor/config_file.hpp"
#include "core/claude_locate.hpp"
#include "core/docker_probe.hpp"
#include "core/image_version.hpp"
#include "core/fs.hpp"
#include "core/platform.hpp"
#include "core/subprocess.hpp"
#include "core/toml.hpp"
#include "core/utf8.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <vector>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellomar::cli_doctor {

namespace {

using core::CheckResult;
using core::CheckStatus;

// True when the path resolves, links followed. A missing entry and a parent folder that cannot be
// searched both give false.
bool metadata_readable(const std::filesystem::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

// Trimmed of Unicode white space and cut to its first `limit` characters.
std::string short_text(std::string_view raw, std::size_t limit) {
    // Decoded first, so that the cut falls between characters and not inside a multi-byte one.
    const std::string text = core::utf8_lossy(raw);
    return std::string(core::utf8::first_chars(core::utf8::trim(text), limit));
}

// Bounds the entries looked at, so that a huge home cannot hold the doctor up for long; problems
// beyond it go unseen.
constexpr std::size_t HOME_WALK_BOUND = 50'000;
// Further problems are only counted, which keeps the message readable.
constexpr std::size_t HOME_PROBLEMS_NAMED = 20;
// Written into the message by `HomeLooks::problem` and searched for by `repair_hint` to tell an
// ownership problem from a folder that is not writable.
constexpr std::string_view NOT_USABLE = "cannot be used by ";

std::string user_name(uid_t uid) {
    struct passwd pw{};
    struct passwd* found = nullptr;
    std::vector<char> buffer(4096);
    // The call also returns 0 when the user has no entry, with `found` left null. That case, and a
    // buffer too small for the entry, fall back to the number. The name points into `buffer`, so
    // it is copied out on return.
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found) return found->pw_name;
    return std::to_string(uid);
}

// Only where the home cannot be written, which every start needs (its logs, stores and
// settings): a home not made yet is made in the nearest folder that exists.
std::optional<CheckResult> check_home(const std::filesystem::path& home) {
    std::error_code ec;
    // Climbs to the nearest path that exists: for /srv/a/b with only /srv there, `dir` ends as
    // /srv. The loop stops at the root, which has no relative part.
    auto dir = home;
    while (!std::filesystem::exists(dir, ec) && dir.has_relative_path() && dir.has_parent_path()) dir = dir.parent_path();
    // `dir` is still the home only when the home exists, so this catches a file standing in its
    // place.
    if (dir == home && !std::filesystem::is_directory(home, ec))
        return CheckResult{"Home", CheckStatus::Fail, fmt::format("{} is not a folder", home.string())};
    for (const auto& d : {dir, home / "logs"}) {
        // A logs folder that does not exist yet is passed over here.
        if (!std::filesystem::is_directory(d, ec) || ::access(d.c_str(), W_OK | X_OK) == 0) continue;
        // Saved at once, because building the message may change errno.
        const int err = errno;
        // The home or its logs folder is named as not writable itself; a parent is named as the
        // reason the home cannot be made.
        if (d != dir || dir == home)
            return CheckResult{"Home", CheckStatus::Fail, fmt::format("{} is not writable: {}", d.string(), std::strerror(err))};
        return CheckResult{"Home", CheckStatus::Fail,
                           fmt::format("{} cannot be made: {} is not writable: {}", home.string(), dir.string(), std::strerror(err))};
    }
    // A home still to be made has no content to walk.
    if (dir != home) return std::nullopt;
    if (auto problem = home_access_problem(home)) return CheckResult{"Home", CheckStatus::Fail, std::move(*problem)};
    return std::nullopt;
}

CheckResult check_config(const std::filesystem::path& home) {
    const auto path = home / "config.toml";
    auto config = inspect_config_file(home);
    switch (config.kind) {
        case ConfigFileState::Kind::Missing:
            // `onboard_fixes` and `repair_hint` look for the leading "Missing".
            return {"Config file", CheckStatus::Fail, "Missing. Run `vellomar onboard` to create."};
        case ConfigFileState::Kind::Unreadable:
            return {"Config file", CheckStatus::Fail, fmt::format("Cannot read {}: {}", path.string(), config.detail)};
        case ConfigFileState::Kind::Invalid:
            return {"Config file", CheckStatus::Fail, fmt::format("{} does not parse: {}", path.string(), config.detail)};
        case ConfigFileState::Kind::Valid: break;
    }
    return {"Config file", CheckStatus::Pass, fmt::format("Found at {}", path.string())};
}

// A missing folder fails, since onboarding can make it. A scan that fails, no valid agent, or a
// broken one beside good ones gives only a warning.
CheckResult check_agents(const std::filesystem::path& home) {
    const auto dir = home / "agents";
    if (!metadata_readable(dir))
        return {"Agents", CheckStatus::Fail, "Agents directory not found. Run `vellomar onboard`."};
    agent::AgentRegistry registry(dir);
    if (auto scanned = registry.scan(); !scanned)
        return {"Agents", CheckStatus::Warn, fmt::format("Could not scan agents: {}", scanned.error().to_string())};
    const auto survey = agent::survey_agents(registry);
    // The first broken agent brings its own "; broken: " and later ones a comma, so the text can
    // follow either sentence below, as in "2 agent(s) found; broken: /h/agents/x (reason)". It
    // stays empty when none is broken.
    std::string broken;
    for (const auto& b : survey.broken)
        broken += fmt::format("{}{} ({})", broken.empty() ? "; broken: " : ", ", b.dir.string(), b.reason);
    const auto count = survey.agents.size();
    if (count == 0) return {"Agents", CheckStatus::Warn, "Agents directory exists but no valid agents found." + broken};
    if (!broken.empty()) return {"Agents", CheckStatus::Warn, fmt::format("{} agent(s) found{}", count, broken)};
    return {"Agents", CheckStatus::Pass, fmt::format("{} agent(s) found", count)};
}

// What `problem_of` (a loaded agent to a text, none when all is well) says of the agents, joined
// with "; "; empty when there is nothing to say or the agents do not scan (the Agents check says so).
template <class ProblemOf>
std::string agent_problems(const std::filesystem::path& home, ProblemOf problem_of) {
    agent::AgentRegistry registry(home / "agents");
    // An agents folder that does not scan gives no text here, so the problem is not reported a
    // second time.
    if (!registry.scan()) return {};
    std::string problems;
    for (const auto* a : agent::survey_agents(registry).agents)
        if (std::optional<std::string> problem = problem_of(*a)) problems += (problems.empty() ? "" : "; ") + *problem;
    return problems;
}

// Only where a contract is there but not in force: that agent runs without its boundaries.
std::optional<CheckResult> check_contracts(const std::filesystem::path& home) {
    const auto problems = agent_problems(home, [](const agent::LoadedAgent& a) -> std::optional<std::string> {
        auto problem = agent::contract_problem(a.dir);
        if (!problem) return std::nullopt;
        return fmt::format("{} ({})", (a.dir / "CONTRACT.toml").string(), *problem);
    });
    if (problems.empty()) return std::nullopt;
    return CheckResult{"Contracts", CheckStatus::Warn, "Not in force, the agent runs without them: " + problems};
}

// Only where an agent's settings file cannot carry the file guard, or a settings file its turns
// would run with switches the guard off: that agent's turns refuse to run until it is mended, and
// this says which agent and which file. The user's own settings are this process's user's.
std::optional<CheckResult> check_file_guards(const std::filesystem::path& home) {
    const auto user_dir = agent::user_settings_dir({});
    // Filled by the lambda as a side effect, so that the two kinds of problem get separate
    // headings. An agent with a settings problem returns before the second test and is therefore
    // listed under the first heading only.
    std::string switched_off;
    const auto problems = agent_problems(home, [&](const agent::LoadedAgent& a) -> std::optional<std::string> {
        if (auto problem = agent::agent_settings_problem(a.dir)) return fmt::format("agent '{}': {}", a.name(), *problem);
        if (auto off = agent::guard_switched_off(a.dir, user_dir))
            switched_off += fmt::format("{}agent '{}': {}", switched_off.empty() ? "" : "; ", a.name(), *off);
        return std::nullopt;
    });
    std::string detail;
    // `repair_hint` tests for "Cannot be installed" at the start and for "Switched off, "
    // anywhere, because the second part may follow the first.
    if (!problems.empty()) detail = "Cannot be installed, the agent's turns do not run: " + problems;
    if (!switched_off.empty()) detail += (detail.empty() ? "" : ". ") + std::string("Switched off, the agent's turns do not run: ") + switched_off;
    if (detail.empty()) return std::nullopt;
    return CheckResult{"File guard", CheckStatus::Fail, std::move(detail)};
}

// What a person types to log the program at `claude` in.
std::string not_logged_in(const std::string& claude) {
    return fmt::format("Run: {} auth login, or export ANTHROPIC_API_KEY (or set [api] anthropic_api_key in config.toml)",
                       core::typed_command("claude", claude));
}

// `check_docker` starts its details with this or the next text, and `repair_hint` picks its advice
// by the same prefixes.
constexpr std::string_view NO_ENGINE = "Neither Docker nor Podman is installed";
constexpr std::string_view PODMAN_FOUND = "Podman installed (no Docker); ";
constexpr std::string_view PODMAN_ROOT_SOCKET = "/run/podman/podman.sock";
// Used only by `repair_hint`, to cut out the program's path; `check_claude_code` spells the same
// words out in its messages, so the two must stay alike.
constexpr std::string_view FOUND_AT = "Found at ";

// Having an endpoint is not enough to pass: the engine must also answer the ping. Every other
// outcome is a warning and not a failure, as only container mode needs an engine.
CheckResult check_docker() {
    auto docker = core::docker_connect_with_local_defaults();
    if (!docker)
        return {"Docker", CheckStatus::Warn,
                fmt::format("Docker not available: {}. Container mode won't work.", docker.error())};
    if (auto ping = core::docker_ping(*docker); !ping) {
        // "Installed" only where something is: no socket and neither program says otherwise.
        std::error_code ec;
        // An unset PATH is treated as empty, since a null pointer must not reach the search.
        const char* path = std::getenv("PATH");
        const bool program = core::find_on_path("docker", path ? path : "") || core::find_on_path("podman", path ? path : "");
        if (!program && !std::filesystem::exists(docker->socket, ec))
            return {"Docker", CheckStatus::Warn,
                    fmt::format("{} (no docker or podman on PATH, no engine at {}). Container mode won't work.", NO_ENGINE,
                                docker->socket.string())};
        // The engine that is there, by name, and what it lacks: Podman serves the API only once
        // its socket service runs, and only where DOCKER_HOST points.
        const bool has_docker = core::find_on_path("docker", path ? path : "").has_value();
        const bool has_podman = core::find_on_path("podman", path ? path : "").has_value();
        // Where both programs are installed, the Docker wording further down is used.
        if (has_podman && !has_docker) {
            // Trying Podman's root socket tells a DOCKER_HOST that points elsewhere from a service
            // that is not running. It is skipped when the failed ping already went to that socket.
            const std::filesystem::path podman_socket = PODMAN_ROOT_SOCKET;
            if (docker->socket != podman_socket && core::docker_ping(core::DockerEndpoint{podman_socket}))
                return {"Docker", CheckStatus::Warn,
                        fmt::format("{}Podman's engine answers at {}, but DOCKER_HOST does not point at it (no engine at {}).",
                                    PODMAN_FOUND, podman_socket.string(), docker->socket.string())};
            return {"Docker", CheckStatus::Warn,
                    fmt::format("{}its engine service is not reachable: {}", PODMAN_FOUND, ping.error())};
        }
        return {"Docker", CheckStatus::Warn, fmt::format("Docker installed but not reachable: {}", ping.error())};
    }
    return {"Docker", CheckStatus::Pass, "Docker daemon is reachable."};
}

// Only when the engine answers: the images its containers run are never pulled, so each must be
// in its store already.
std::optional<CheckResult> check_images() {
    auto docker = core::docker_connect_with_local_defaults();
    // Silent without an engine, because `check_docker` already reports that.
    if (!docker || !core::docker_ping(*docker)) return std::nullopt;
    // Each image with what needs it: the engine's API is all either needs besides (no `docker`
    // program is run).
    struct Needed {
        std::string_view image, used_by;
    };
    constexpr Needed images[] = {{"vellomar-agent:latest", "sandboxed agents and the program tool's containers"},
                                 {"vellomar-computer-use:latest", "container-mode computer use"}};
    std::vector<std::string> missing, present, older;
    for (const auto& [image, used_by] : images) {
        auto answer = core::docker_request(*docker, "GET", fmt::format("/v1.47/images/{}/json", image));
        // The engine answers 404 for an image it does not have; a request that fails and any other
        // status count as missing too.
        if (!answer || answer->status != 200) {
            missing.push_back(fmt::format("{} ({})", image, used_by));
            continue;
        }
        present.emplace_back(image);
        // An image of an older vellomar may lack what this one runs in it.
        const auto label = core::image_version_label(answer->body);
        // No label means nothing is said about age. An empty label that counts as older is worded
        // as a vellomar from before versions; any other is shown as the version it holds.
        if (label && core::image_built_by_older(*label))
            older.push_back(fmt::format("{} (built by {})", image, label->empty() ? "a vellomar before images carried a version" : "vellomar " + *label));
    }
    auto joined = [](const std::vector<std::string>& list) {
        std::string names;
        for (const auto& m : list) names += (names.empty() ? "" : ", ") + m;
        return names;
    };
    // One result is returned, so missing images come first and older ones are named once none is
    // missing. The same command mends both.
    if (!missing.empty())
        return CheckResult{"Container images", CheckStatus::Warn, fmt::format("Missing: {}. Build them: vellomar container build-images", joined(missing))};
    if (!older.empty())
        return CheckResult{"Container images", CheckStatus::Warn,
                           fmt::format("Older than this vellomar ({}): {}. Build them again: vellomar container build-images", core::image_version(),
                                       joined(older))};
    // With nothing missing, `present` holds both images in table order. A third image in the table
    // would not be named here unless this line changes too.
    return CheckResult{"Container images", CheckStatus::Pass, fmt::format("{} and {} are present", present[0], present[1])};
}

}  // namespace

// The order of the tests matters. A program that is not logged in exits with 1, so its answer is
// read before the exit status; otherwise that plain case would be reported as a failed auth check.
CheckResult check_claude_code(const std::optional<std::string>& claude, std::chrono::milliseconds limit, bool config_has_api_key) {
    constexpr std::string_view NAME = "Claude Code";
    if (!claude)
        return {std::string(NAME), CheckStatus::Fail,
                "claude CLI not found (searched PATH, then the usual install places). `make install` or `make run` in "
                "Vellomar's source folder installs Claude Code into ~/.local/share/vellomar/claude"};
    auto command = core::command_for(*claude);
    // CLAUDECODE is set in processes that Claude Code starts; it is removed so that the program
    // answers as it would from an ordinary shell.
    command.arg("auth").arg("status").arg("--json").remove_env("CLAUDECODE").time_limit(limit);
    auto run = core::run_process(command);
    if (!run)
        return {std::string(NAME), CheckStatus::Warn,
                fmt::format("Found at {}, but could not run: {}", *claude, run.error().detail())};
    // A `claude` that never answers must not keep the doctor waiting for ever.
    if (run->status.timed_out)
        return {std::string(NAME), CheckStatus::Warn,
                fmt::format("Found at {}, auth check did not finish within {} seconds", *claude,
                            std::chrono::duration<double>(limit).count())};
    const std::string out = core::utf8_lossy(run->stdout_text);
    // Not logged in, the program says so on standard output and exits 1.
    if (agent::parse_claude_login(out).kind == agent::ClaudeLogin::Kind::NotLoggedIn) {
        // With a key in config.toml the turns do not need the login, so its absence is no failure.
        if (config_has_api_key)
            return {std::string(NAME), CheckStatus::Pass,
                    fmt::format("Found at {}, not logged in; agent turns use the API key of config.toml ([api])", *claude)};
        return {std::string(NAME), CheckStatus::Fail, fmt::format("Found at {}, but NOT logged in. {}", *claude, not_logged_in(*claude))};
    }
    if (!run->status.success()) {
        // The reason is the first of these that is not blank: the error text, the standard output,
        // then the exit code, with -1 standing in when the status carries none.
        auto reason = short_text(run->stderr_text, 100);
        if (reason.empty()) reason = short_text(run->stdout_text, 100);
        if (reason.empty()) reason = fmt::format("exit status {}", run->status.code.value_or(-1));
        return {std::string(NAME), CheckStatus::Warn, fmt::format("Found at {}, auth check failed: {}", *claude, reason)};
    }
    // Both spacings of the JSON are accepted. A successful exit without this mark falls through to
    // the failure at the end.
    if (out.find("\"loggedIn\":true") != std::string::npos || out.find("\"loggedIn\": true") != std::string::npos) {
        const auto login = agent::parse_claude_login(out);
        // Stays empty for a login method not listed below, and the message then ends at
        // "authenticated".
        std::string how;
        if (login.kind == agent::ClaudeLogin::Kind::ApiKey)
            how = login.api_key_source.empty() ? " with an API key" : fmt::format(" with an API key ({})", login.api_key_source);
        else if (login.auth_method == "oauth_token")
            how = " with an OAuth token (CLAUDE_CODE_OAUTH_TOKEN)";
        else if (login.auth_method == "claude.ai")
            how = " with a claude.ai login";
        return {std::string(NAME), CheckStatus::Pass, fmt::format("Found at {}, authenticated{}", *claude, how)};
    }
    return {std::string(NAME), CheckStatus::Fail,
            fmt::format("Found at {}, but NOT logged in. {}", *claude, not_logged_in(*claude))};
}

std::optional<CheckResult> check_root(const std::optional<std::string>& warning) {
    if (!warning) return std::nullopt;
    return CheckResult{"Root", CheckStatus::Warn, *warning};
}

// Counts the environment key as one, plus each account of type api_key that has a key. With the
// variable set and two such accounts, one of them with an empty key, the result is 2. A config
// file that cannot be read or parsed leaves only the environment's count.
std::size_t api_key_accounts(const std::filesystem::path& home) {
    std::size_t n = 0;
    if (const char* key = std::getenv("ANTHROPIC_API_KEY"); key && *key) ++n;
    auto text = core::read_file(home / "config.toml");
    if (!text) return n;
    auto root = core::toml::parse(*text);
    if (!root) return n;
    for (const auto& e : root->entries) {
        // `accounts` of another kind than an array is ignored, as is an item that is not a table.
        if (e.key != "accounts" || e.value.kind != core::tree::Node::Kind::Array) continue;
        for (const auto& account : e.value.items) {
            if (account.kind != core::tree::Node::Kind::Table) continue;
            // An account without a type counts as an API key account. Type and key are weighed
            // only after the loop, so the order of the fields does not matter.
            std::string type = "api_key";
            bool has_key = false;
            for (const auto& f : account.entries) {
                if (f.key == "type" && f.value.kind == core::tree::Node::Kind::String) type = f.value.text;
                if ((f.key == "anthropic_api_key" || f.key == "anthropic_api_key_enc") && !f.value.text.empty()) has_key = true;
            }
            if (type == "api_key" && has_key) ++n;
        }
    }
    return n;
}

namespace {

// A `claude` that is not logged in is no fault where API keys run the turns: saying "run claude
// auth login" there would send the user to do something that changes nothing.
CheckResult with_api_keys(CheckResult claude, const std::filesystem::path& home) {
    if (claude.status == CheckStatus::Pass || claude.detail.find("not found") != std::string::npos) return claude;
    // Only a missing login is softened. A timeout or a failed auth check stays a warning, since
    // keys say nothing about those.
    if (claude.detail.find("NOT logged in") == std::string::npos) return claude;
    const auto keys = api_key_accounts(home);
    if (keys == 0) return claude;
    // The text before this mark is kept and the login advice after it dropped: "Found at
    // /usr/bin/claude, but NOT logged in. Run: ..." becomes "Found at /usr/bin/claude, not logged
    // in; turns run with 2 API keys ...".
    const auto at = claude.detail.find(", but NOT logged in");
    claude.status = CheckStatus::Pass;
    claude.detail = fmt::format("{}, not logged in; turns run with {} API key{} (Accounts page or ANTHROPIC_API_KEY)",
                                claude.detail.substr(0, at), keys, keys == 1 ? "" : "s");
    return claude;
}

}  // namespace

namespace {

// Files and folders of the home judged one at a time: each one this user cannot use is counted,
// and the first few are named.
class HomeLooks {
public:
    explicit HomeLooks(const std::filesystem::path& home) : home_(home) {}

    // Whether `path` may be entered (a folder this user can read and enter).
    bool look(const std::filesystem::path& path) { return judge(AT_FDCWD, path.c_str(), [&] { return path; }); }

    // The same for the entry `name` of the open folder `dir`, whose path `in` names it: each
    // look is made from the folder (a walk of thousands of entries would otherwise resolve each
    // one's whole path three times).
    bool look_in(int dir, const char* name, const std::filesystem::path& in) {
        // The full path is handed over as a function, so it is put together only for an entry that
        // gets named and not for the thousands that are fine.
        return judge(dir, name, [&] { return in / name; });
    }

    std::optional<std::string> problem() const {
        if (total_ == 0) return std::nullopt;
        std::string list;
        for (const auto& n : named_) list += (list.empty() ? "" : "; ") + n;
        // With 25 problems and 20 named this adds "; and 5 more".
        if (total_ > named_.size()) list += fmt::format("; and {} more", total_ - named_.size());
        const auto me = user_name(::geteuid());
        // In the `chown` command the colon after the user, with no group behind it, also sets the
        // group to that user's login group.
        return fmt::format("{} of the files and folders of {} {}{}: {}. Give them back with `sudo chown -R {}: {}`", total_,
                           home_.string(), NOT_USABLE, me, list, me, home_.string());
    }

private:
    template <class PathOf>
    bool judge(int dir, const char* name, const PathOf& path_of) {
        struct stat st{};
        // Links are not followed and are then dropped by the type test below, so the walk cannot
        // leave the home through one or go round in circles. An entry that does not exist is no
        // problem either, which lets callers ask about files that may not be there.
        if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        const bool folder = S_ISDIR(st.st_mode);
        if (!folder && !S_ISREG(st.st_mode)) return false;
        // A file of one's own that is only read-only (git's packs, say) is one's to change; one of
        // another user's must be writable too, as the stores, logs and settings are written.
        const int needed = folder ? (R_OK | W_OK | X_OK) : st.st_uid == ::geteuid() ? R_OK : (R_OK | W_OK);
        const bool usable = ::faccessat(dir, name, needed, 0) == 0;
        // Kept apart from `usable`: a folder that can be read but not written is counted as a
        // problem and still walked, so that what lies in it is judged too.
        const bool enter = folder && ::faccessat(dir, name, R_OK | X_OK, 0) == 0;
        // The count goes up for each unusable entry, also past the limit; only the naming stops
        // there. The mask drops the file type bits, so the mode reads as 600 or 755.
        if (!usable && ++total_ <= HOME_PROBLEMS_NAMED)
            named_.push_back(fmt::format("{} ({} of {}, mode {:o})", path_of().string(), folder ? "a folder" : "a file",
                                         user_name(st.st_uid), st.st_mode & 07777));
        return enter;
    }

    // A reference, so the path given to the constructor must outlive this object.
    const std::filesystem::path& home_;
    std::vector<std::string> named_;
    std::size_t total_ = 0;
};

}  // namespace

// Walks the home with a stack of folders instead of recursion: subfolders are pushed and opened
// later, so one listing is open at a time however deep the tree goes. Root is excused at once, as
// permission bits do not keep it out. Stopping at the bound leaves the problems found so far in
// the answer.
std::optional<std::string> home_access_problem(const std::filesystem::path& home) {
    if (::geteuid() == 0) return std::nullopt;
    HomeLooks looks(home);
    std::size_t seen = 0;
    std::vector<std::filesystem::path> folders;
    if (looks.look(home)) folders.push_back(home);
    while (!folders.empty() && seen < HOME_WALK_BOUND) {
        const auto dir = std::move(folders.back());
        folders.pop_back();
        DIR* listing = ::opendir(dir.c_str());
        // A folder can vanish or change after it was judged; it is then passed over.
        if (!listing) continue;
        // The bound is tested here as well, so that one huge folder cannot exceed it, and the loop
        // is left normally so that the listing is still closed.
        while (seen < HOME_WALK_BOUND) {
            const dirent* entry = ::readdir(listing);
            if (!entry) break;
            // Without this the walk would push the folder itself and its parent again and again.
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
            ++seen;
            // `d_name` is only good until the next `readdir`, so the name is used and copied into
            // a path before then.
            if (looks.look_in(::dirfd(listing), entry->d_name, dir)) folders.push_back(dir / entry->d_name);
        }
        ::closedir(listing);
    }
    return looks.problem();
}

// The short form of the walk: it judges the home and a fixed list of entries without going into
// any folder. Those not made yet raise no problem.
std::optional<std::string> start_files_problem(const std::filesystem::path& home) {
    if (::geteuid() == 0) return std::nullopt;
    HomeLooks looks(home);
    looks.look(home);
    for (const char* name : {"logs", "config.toml", "gateway.lock", "users.db", "users.db-wal", "users.db-shm", "jwt_secret", "jwt_secret.lock"})
        looks.look(home / name);
    return looks.problem();
}

std::vector<CheckResult> doctor_checks(const std::filesystem::path& home) {
    const bool config_key = agent::config_has_api_key(home);
    // These four are always present, and the offsets of the insertions below count on this order.
    std::vector<CheckResult> checks = {
        check_config(home), check_agents(home),
        with_api_keys(check_claude_code(core::which_claude(), CLAUDE_AUTH_TIME_LIMIT, config_key), home), check_docker()};
    // Later positions are filled first, so each offset still holds when it is used: Root goes
    // before Docker, then Contracts and File guard after Agents, then Home in front. With all
    // present the order is Home, Config file, Agents, File guard, Contracts, Claude Code, Root,
    // Docker, Container images, Child guard. Moving the Home insertion up would shift the others
    // by one.
    if (auto root = check_root(core::root_permission_warning())) checks.insert(checks.begin() + 3, std::move(*root));
    if (auto contracts = check_contracts(home)) checks.insert(checks.begin() + 2, std::move(*contracts));
    if (auto guards = check_file_guards(home)) checks.insert(checks.begin() + 2, std::move(*guards));
    if (auto writable = check_home(home)) checks.insert(checks.begin(), std::move(*writable));
    if (auto images = check_images()) checks.push_back(std::move(*images));
    if (auto guard = check_child_guard(home)) checks.push_back(std::move(*guard));
    return checks;
}

// Only things that are not there yet qualify. A config file that exists but does not read or parse
// is not one of them, so the prefix is tested and not just the name.
bool onboard_fixes(const CheckResult& check) {
    return check.status == CheckStatus::Fail &&
           ((check.name == "Config file" && check.detail.starts_with("Missing")) ||
            (check.name == "Agents" && check.detail.starts_with("Agents directory not found")));
}

std::string doctor_closing(std::span<const CheckResult> checks, bool fixes) {
    const auto failed = [](const CheckResult& c) { return c.status == CheckStatus::Fail; };
    // Also true when nothing failed, or for an empty list; what remains then is at most what
    // onboarding mends.
    if (std::all_of(checks.begin(), checks.end(), [&](const CheckResult& c) { return !failed(c) || onboard_fixes(c); }))
        // The command line prints it under the checks, the dashboard over them.
        return core::doctor_closing(checks, fixes ? "above" : "below");
    if (!fixes) return "Some checks failed: what fixes each is under What to do.";
    std::string out = "Some checks failed. What fixes them:";
    // Warnings are left out of this list even where `repair_hint` has advice for them.
    for (const auto& c : checks)
        if (failed(c))
            if (auto hint = repair_hint(c)) out += fmt::format("\n  {}: {}", c.name, *hint);
    return out;
}

// Warnings get advice as well as failures. A name not handled here gives none; Container images is
// one, and its detail already holds the command to run.
std::optional<std::string> repair_hint(const CheckResult& check) {
    if (check.status == CheckStatus::Pass) return std::nullopt;
    const auto& n = check.name;
    // Tested before the general Home advice, which would otherwise take this case as well.
    if (n == "Home" && check.detail.find(NOT_USABLE) != std::string::npos)
        return "Run the `sudo chown` command named above: those files belong to another user (root, after a `sudo vellomar ...` "
               "or `sudo -E make run`, say), and every start and turn needs to read and write them.";
    if (n == "Home")
        return "Give this user write access to the folder named above (it may belong to another user, root after a "
               "`sudo vellomar ...` say), or point VELLOMAR_HOME at a folder of its own.";
    if (n == "Config file") {
        if (check.detail.starts_with("Missing")) return "Run `vellomar onboard` to create config.toml.";
        return "Correct config.toml at the place the message names (or move it aside and run `vellomar onboard`); "
               "nothing rewrites a file that does not read.";
    }
    if (n == "Agents") return "Run `vellomar onboard` for the main agent, or mend the agent.toml files named above.";
    // One detail can hold both kinds of problem, so both pieces of advice may be joined.
    if (n == "File guard") {
        std::string hint;
        if (check.detail.starts_with("Cannot be installed"))
            hint = "Correct or remove the .claude/settings.json files named above (a JSON object in a regular file); the "
                   "guard is then added to it at the next turn.";
        if (check.detail.find("Switched off, ") != std::string::npos)
            hint += (hint.empty() ? "" : " ") + std::string("Take \"disableAllHooks\" out of the settings files named as switching "
                                                            "it off, and mend or remove those that cannot be read.");
        return hint;
    }
    if (n == "Contracts") return "Correct the CONTRACT.toml files named above; until then those agents run without their boundaries.";
    if (n == "Claude Code") {
        // Without a program there is no path to take from the detail, so this case names the place
        // where `make install` puts it.
        if (check.detail.find("not found") != std::string::npos)
            return fmt::format("Run `make install` (or `make run`) in Vellomar's source folder: it installs Claude Code into "
                               "~/.local/share/vellomar/claude. Or install your own claude and put it on PATH. Then run `{} auth "
                               "login`, or add an API key on the Accounts page.",
                               core::typed_command("claude", core::installed_claude_path(core::platform::home_dir())));
        // The detail names the program it found ("Found at <path>, ..."): the login is that one's.
        std::string claude = "claude";
        if (check.detail.starts_with(FOUND_AT)) {
            // The path runs from the end of the prefix to the next comma and space. In "Found at
            // /usr/bin/claude, but NOT logged in" the prefix is 9 long and the comma is at 24, so
            // 15 characters are taken: /usr/bin/claude.
            const auto end = check.detail.find(", ", FOUND_AT.size());
            claude = core::typed_command("claude", check.detail.substr(FOUND_AT.size(), end - FOUND_AT.size()));
        }
        return fmt::format("Run `{} auth login` as the user the gateway runs as, or export ANTHROPIC_API_KEY (or set [api] "
                           "anthropic_api_key in config.toml).",
                           claude);
    }
    if (n == "Root") return "Run Vellomar as a normal user, or set IS_SANDBOX=1 where the machine is itself a sandbox.";
    if (n == "Docker") {
        // The two special prefixes are tested first; any other Docker detail gets the general
        // advice to start the daemon.
        if (check.detail.starts_with(NO_ENGINE))
            return "Install Docker, or Podman run as root (docs/guides/containers.md says how); only agents in container mode "
                   "need one.";
        // Covers both Podman cases, a stopped service and a DOCKER_HOST pointing elsewhere, so the
        // advice has a step for each.
        if (check.detail.starts_with(PODMAN_FOUND))
            return fmt::format("As root, run `systemctl enable --now podman.socket` and `export DOCKER_HOST=unix://{}` for the "
                               "gateway (docs/guides/containers.md); only agents in container mode need it.",
                               PODMAN_ROOT_SOCKET);
        return "Start the Docker daemon (or install Docker); only agents in container mode need it.";
    }
    if (n == CHILD_GUARD_CHECK) return child_guard_hint();
    return std::nullopt;
}

}  // namespace vellomar::cli_doctor
