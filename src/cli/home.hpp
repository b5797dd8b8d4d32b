// The installation's home directory and the one setting start-up reads from it.
#pragma once

#include "core/error.hpp"

#include <expected>

#include <filesystem>
#include <optional>
#include <string>

namespace vellomar::cli {

// VELLOMAR_HOME when it is set and not empty, else <user home>/.vellomar. A value that is not
// valid UTF-8 is refused with an error naming the variable: falling back would silently write a
// second home the user never asked for. The error is the whole line to print; start-up prints it
// and exits 1, like its other failures.
std::expected<std::filesystem::path, std::string> find_vellomar_home();

// find_vellomar_home(), recomputed on every call. Start-up has already refused a home it cannot
// find, so a failure here (the environment changed in between) prints the error and stops the
// process with status 1.
std::filesystem::path vellomar_home();

// Creates the home (and every missing directory on the way to it) owner-only: it will hold the
// installation key and sealed secrets, and a directory made 0755 first and narrowed later is open
// in between. A home that already exists is left as it is.
core::Result<void> create_home(const std::filesystem::path& home);

// The string `log_level` of the `[general]` table of <home>/config.toml; nothing on any failure.
std::optional<std::string> read_config_log_level();

}  // namespace vellomar::cli
