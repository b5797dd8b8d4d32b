/*
 * Turns the outcome of the shared config loader into the state the doctor reports, passing on the
 * loader's detail for a file that cannot be read or parsed.
 */
#include "cli_doctor/config_file.hpp"

#include "core/config_file.hpp"

namespace vellomar::cli_doctor {

ConfigFileState inspect_config_file(const std::filesystem::path& home) {
    auto config = core::load_config_file(home);
    if (config) return {ConfigFileState::Kind::Valid, ""};
    switch (config.error().kind) {
        // A default state already means Missing.
        case core::ConfigFileError::Kind::Missing: return {};
        case core::ConfigFileError::Kind::Unreadable: return {ConfigFileState::Kind::Unreadable, config.error().detail};
        case core::ConfigFileError::Kind::Invalid: break;
    }
    return {ConfigFileState::Kind::Invalid, config.error().detail};
}

}  // namespace vellomar::cli_doctor
