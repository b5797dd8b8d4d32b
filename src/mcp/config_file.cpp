#include "mcp/config_file.hpp"

#include "core/fs.hpp"
#include "core/toml.hpp"

namespace vellomar::mcp {

std::optional<core::tree::Node> read_toml_file(const std::filesystem::path& path) {
    auto text = core::read_file(path);
    if (!text) return std::nullopt;
    auto doc = core::toml::parse(*text);
    if (!doc) return std::nullopt;
    return std::move(*doc);
}

}  // namespace vellomar::mcp
