/*
 * Supplies the program's version text: the build's VELLOMAR_VERSION macro, or the environment
 * variable of that name where it is allowed to override.
 */
#include "cli/commands/version.hpp"

#include "core/utf8.hpp"

#include <cstdio>
#include <cstdlib>

#ifndef VELLOMAR_VERSION
#error "VELLOMAR_VERSION comes from the build"
#endif

namespace vellomar::cli::commands {

std::string_view built_in_version() { return VELLOMAR_VERSION; }

const std::string& current_version() {
    static const std::string version = [] {
        const char* env = std::getenv("VELLOMAR_VERSION");
        // Copied into a string because later environment calls may overwrite what getenv returned.
        if (env && core::is_valid_utf8(env)) return std::string(env);
        return std::string(built_in_version());
    }();
    return version;
}

CommandResult version(const Cli&) {
    std::printf("vellomar %s\n", current_version().c_str());
    return {};
}

}  // namespace vellomar::cli::commands
