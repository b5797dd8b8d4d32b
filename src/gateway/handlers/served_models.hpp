// The models the configured routes serve, which an agent's model settings may name: the cloud
// models (any Claude model id the command-line route passes on) and the local model files of
// <home>/models as "local:<file>". models.list shows
// them; agents.update refuses any other.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vellomar::gateway::handlers {

// None when `id` is served; else the error naming it and the served ones. Blocking (lists files).
std::optional<std::string> unserved_model(const std::filesystem::path& home, std::string_view param, std::string_view id);

}  // namespace vellomar::gateway::handlers
