/*
 * Forwards to the general TOML reader, adding no handling of its own.
 */
#include "core/agent_config/toml_tree.hpp"

#include "core/toml.hpp"

namespace vellomar::core::toml_tree {

Result<Node> parse(std::string_view text) { return toml::parse(text); }

}  // namespace vellomar::core::toml_tree
