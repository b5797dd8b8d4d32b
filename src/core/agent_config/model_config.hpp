// The [model] section of agent.toml: hosted models, the account pool, how a turn reaches the
// model, and the optional [model.local] settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vellomar::core {

inline std::string default_api_mode() { return "cli"; }
inline std::string default_local_backend() { return "llama_cpp"; }

struct LocalModelConfig {
    std::string model;  // required when [model.local] is present
    std::string backend = default_local_backend();
    std::uint32_t context_length = 4096;
    std::int32_t gpu_layers = -1;  // -1: every layer on the GPU
    bool prefer_local = false;
    bool use_router = false;

    friend bool operator==(const LocalModelConfig&, const LocalModelConfig&) = default;
};

struct ModelConfig {
    std::string preferred;
    std::string fallback;
    std::vector<std::string> account_pool;
    std::optional<LocalModelConfig> local;
    // Kept as written: the turn runner treats an unknown text as "cli".
    std::string api_mode = default_api_mode();

    friend bool operator==(const ModelConfig&, const ModelConfig&) = default;
};

}  // namespace vellomar::core
