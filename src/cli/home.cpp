#include "cli/home.hpp"

#include "cli/startup.hpp"
#include "core/fs.hpp"
#include "core/platform.hpp"

#include <toml++/toml.h>

#include <cstdio>
#include <cstdlib>

namespace vellomar::cli {

std::filesystem::path vellomar_home() {
    if (auto home = env_text("VELLOMAR_HOME")) return *home;
    auto user_home = core::platform::home_dir();
    if (user_home.empty()) {
        std::fputs("Cannot determine home directory. Set VELLOMAR_HOME env var.\n", stderr);
        std::exit(1);
    }
    return user_home / ".vellomar";
}

std::optional<std::string> read_config_log_level() {
    auto text = core::read_file(vellomar_home() / "config.toml");
    if (!text) return std::nullopt;
    try {
        auto doc = toml::parse(*text);
        if (auto level = doc["general"]["log_level"].value<std::string>()) return *level;
    } catch (const toml::parse_error&) {
    }
    return std::nullopt;
}

}  // namespace vellomar::cli
