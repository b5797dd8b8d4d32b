// `vellomar update [--yes]`: checks for a newer release, shows what changed and, after a strict
// "y" (or with --yes), installs it. Texts from the release service are printed without terminal
// controls, so a release note cannot rewrite the user's screen.
#pragma once

#include "cli/cli.hpp"
#include "cli/command_result.hpp"
#include "gateway/updater/updater.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace vellomar::core {
class Runtime;
}

namespace vellomar::cli::commands {

// What the command reads from its surroundings; tests replace the release origins, the streams
// and the terminal check.
struct UpdateSetting {
    gateway::updater::ReleaseOrigins origins;
    std::string current_version;
    std::FILE* in = stdin;
    std::FILE* out = stdout;
    bool interactive = false;  // standard input is a terminal
    std::optional<gateway::updater::InstallMethod> install_method;  // else the release check's
    std::optional<std::filesystem::path> executable;                // else the running one
};

// Release text without escape sequences or control characters (tabs and line feeds kept).
std::string printable_release_text(std::string_view text);

CommandResult run_update(bool yes, const UpdateSetting& setting, core::Runtime& runtime);
CommandResult update(const Cli& cli);

}  // namespace vellomar::cli::commands
