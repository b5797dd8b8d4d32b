#include "cli_doctor/config_file.hpp"

#include "core/agent_config/toml_tree.hpp"
#include "core/fs.hpp"

#include <cerrno>

namespace vellomar::cli_doctor {

ConfigFileState inspect_config_file(const std::filesystem::path& path) {
    auto text = core::read_bytes(path);
    if (!text) {
        if (text.error().code == std::errc::no_such_file_or_directory) return {};
        return {ConfigFileState::Kind::Unreadable, text.error().message()};
    }
    auto doc = core::toml_tree::parse(*text);
    if (!doc) return {ConfigFileState::Kind::Invalid, doc.error().detail()};
    return {ConfigFileState::Kind::Valid, ""};
}

}  // namespace vellomar::cli_doctor
