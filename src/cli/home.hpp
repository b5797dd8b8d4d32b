// The installation's home directory and the one setting start-up reads from it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vellomar::cli {

// VELLOMAR_HOME exactly as set (an empty value too, making every home path relative), else
// <user home>/.vellomar. Recomputed on every call. With neither available the process stops with
// "Cannot determine home directory. Set VELLOMAR_HOME env var." and status 1.
std::filesystem::path vellomar_home();

// The string `log_level` of the `[general]` table of <home>/config.toml; nothing on any failure.
std::optional<std::string> read_config_log_level();

}  // namespace vellomar::cli
