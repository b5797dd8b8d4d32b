// The shared vocabulary of the local inference library: a model file's record with its KV-cache
// estimate, the backend and GPU kinds, the generation settings, one request and its answer, the
// router's decision and the inference mode. Plain values only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::inference {

enum class BackendType : std::uint8_t { LlamaCpp, OpenAiCompat, MistralRs };
// "llama.cpp", "openai-compat", "mistral.rs".
std::string_view to_string(BackendType type);

// Shown by its variant name ("NvidiaCuda"); detection produces AppleSilicon, NvidiaCuda, AmdRocm
// and None only.
enum class GpuType : std::uint8_t { AppleSilicon, NvidiaCuda, AmdRocm, IntelArc, Vulkan, None };
std::string_view to_string(GpuType type);

// One local model in GGUF format; a model split into shards counts as one.
struct ModelInfo {
    std::string name;
    std::string path;
    std::string architecture;
    std::string param_count;
    std::string quantization;
    std::uint64_t size_bytes = 0;
    std::uint64_t estimated_memory_mb = 0;
    std::uint64_t kv_cache_mb = 0;
    std::uint32_t context_length = 0;
    bool loaded = false;

    // KV-cache megabytes for a context length, from a parameter count such as "7B"; 0 when the
    // count is no number.
    static std::uint64_t estimate_kv_cache_mb(std::string_view param_count, std::uint32_t context_length);

    friend bool operator==(const ModelInfo&, const ModelInfo&) = default;
};

// The [generation] table of inference.toml.
struct GenerationParams {
    std::uint32_t max_tokens = 2048;
    float temperature = 0.7f;
    float top_p = 0.9f;
    std::vector<std::string> stop;
    std::int32_t gpu_layers = -1;
    std::uint32_t context_size = 4096;

    friend bool operator==(const GenerationParams&, const GenerationParams&) = default;
};

struct InferenceRequest {
    std::string system_prompt;  // empty: no system message
    std::string prompt;
    GenerationParams params;
    std::optional<std::string> model;  // set: this model instead of the backend's configured one
};

struct InferenceResponse {
    std::string text;
    std::string model;
    std::uint64_t elapsed_ms = 0;
    double tokens_per_second = 0.0;
    std::uint32_t completion_tokens = 0;
    std::uint32_t prompt_tokens = 0;
    BackendType backend = BackendType::OpenAiCompat;
};

enum class RoutingTier : std::uint8_t { LocalFast, LocalStrong, CloudApi };
// "local-fast", "local-strong", "cloud-api".
std::string_view to_string(RoutingTier tier);

struct RoutingDecision {
    RoutingTier tier = RoutingTier::LocalStrong;
    float confidence = 0.5f;
    std::optional<std::string> model;
    std::string reason;

    friend bool operator==(const RoutingDecision&, const RoutingDecision&) = default;
};

enum class InferenceMode : std::uint8_t { ExoCluster, Llamafile, Direct, OpenAiCompat, CloudOnly };
// "exo-cluster", "llamafile", "direct", "openai-compat", "cloud-only".
std::string_view to_string(InferenceMode mode);

}  // namespace vellomar::inference
