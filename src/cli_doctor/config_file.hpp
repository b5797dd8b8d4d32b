// Whether <home>/config.toml is there and parses: what `doctor` and `status` report about it. A
// file that exists but does not parse is a broken installation, not a found configuration.
#pragma once

#include <filesystem>
#include <string>

namespace vellomar::cli_doctor {

struct ConfigFileState {
    enum class Kind { Missing, Unreadable, Invalid, Valid };
    Kind kind = Kind::Missing;
    std::string detail;  // Unreadable: the system's reason; Invalid: the parser's message with line and column
};

// Reads <home>/config.toml through the one reader of the file.
ConfigFileState inspect_config_file(const std::filesystem::path& home);

}  // namespace vellomar::cli_doctor
