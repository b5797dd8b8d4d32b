// The settings of <home>/inference.toml: the root record, the [generation] defaults, the router,
// voice and embedding tables, and the tables of the model servers and their drivers. Read once
// per engine; a missing, unreadable or invalid file gives the defaults and at most one warning.
#pragma once

#include "inference/types.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::inference {

struct RouterConfig {
    bool enabled = false;
    float fast_threshold = 0.7f;
    float strong_threshold = 0.35f;
    std::optional<std::string> fast_model;
    std::optional<std::string> strong_model;
    std::uint32_t max_fast_prompt_tokens = 1000;
    std::vector<std::string> cloud_keywords = default_cloud_keywords();
    std::vector<std::string> fast_keywords = default_fast_keywords();

    static std::vector<std::string> default_cloud_keywords();
    static std::vector<std::string> default_fast_keywords();
};

struct VoiceConfig {
    std::string asr_provider = "auto";
    std::string tts_provider = "auto";
    std::string asr_language = "zh";
    std::string tts_voice;
    bool voice_reply_enabled = false;

    // Unknown providers become "auto" (one warning each); the language keeps ASCII letters,
    // digits and hyphens, and is "zh" when nothing is left.
    void validate();
};

struct EmbeddingConfig {
    bool enabled = true;
    std::string model = "bge-small-zh";
    std::optional<std::string> model_dir;
    bool auto_download = true;
    std::uint64_t max_history = 100;
    std::optional<std::uint64_t> threads;
};

struct OpenAiCompatConfig {
    std::string base_url;
    // Read from `api_key_enc` (sealed with <home>/.keyfile) when that opens, else `api_key`.
    std::optional<std::string> api_key;
    std::string model;
    // The sealed key as written; reading opens it into `api_key` and empties this.
    std::optional<std::string> api_key_enc;
};

enum class SpeculativeMethod : std::uint8_t { Draft, Self };

struct SpeculativeConfig {
    SpeculativeMethod method = SpeculativeMethod::Draft;
    std::optional<std::string> draft_model;
    std::uint32_t num_tokens = 5;
};

struct MistralRsConfig {
    std::optional<std::uint8_t> isq_bits = 4;
    bool paged_attention = true;
    std::optional<SpeculativeConfig> speculative;
};

struct LlamafileConfig {
    bool enabled = false;
    std::string dir = "~/.vellomar/llamafiles";
    std::optional<std::string> default_file;
    std::uint16_t port = 8079;
    std::string host = "127.0.0.1";
    std::int32_t gpu_layers = -1;
    std::uint32_t context_size = 4096;
    std::vector<std::string> extra_args;

    friend bool operator==(const LlamafileConfig&, const LlamafileConfig&) = default;
};

struct ExoConfig {
    bool enabled = false;
    std::string endpoint;
    std::vector<std::string> fallback_endpoints;
    std::string model = "qwen3-8b";
    std::uint64_t health_check_interval_secs = 30;
    std::uint64_t timeout_secs = 120;
};

struct MlxConfig {
    bool enabled = false;
    std::string model = "mlx-community/Qwen2.5-7B-Instruct-4bit";
    std::optional<std::string> adapter_path;
    std::uint32_t max_tokens = 1024;
    float temperature = 0.7f;
    std::string python = "python3";
};

struct LlmLinguaConfig {
    bool enabled = false;
    float target_ratio = 0.5f;
    std::string model = "microsoft/llmlingua-2-bert-base-multilingual-cased-meetingbank";
    std::string python = "python3";
    bool force_tokens = true;
    std::uint64_t min_length = 500;
};

struct StreamingLlmConfig {
    bool enabled = false;
    std::uint64_t sink_size = 4;
    std::uint64_t window_size = 2048;
    std::uint64_t eviction_threshold = 4096;
};

inline constexpr std::string_view INFERENCE_FILE = "inference.toml";

struct InferenceConfig {
    bool enabled = false;
    std::optional<BackendType> backend;
    // As written; `models_path` expands it. A file read from a home that does not name it gets
    // <home>/models, where the model tools download to.
    std::string models_dir = "~/.vellomar/models";
    std::optional<std::string> default_model;
    GenerationParams generation;
    bool auto_load = false;
    std::uint64_t max_memory_mb = 0;
    std::optional<OpenAiCompatConfig> openai_compat;
    std::optional<MistralRsConfig> mistralrs;
    std::optional<RouterConfig> router;
    std::optional<ExoConfig> exo;
    std::optional<LlamafileConfig> llamafile;
    std::optional<MlxConfig> mlx;
    std::optional<LlmLinguaConfig> llmlingua;
    std::optional<StreamingLlmConfig> streaming_llm;
    std::optional<VoiceConfig> voice;
    std::optional<EmbeddingConfig> embedding;

    // Never fails: a missing file gives the defaults silently, a file that cannot be read or
    // does not parse gives them after one warning. The read runs on the blocking pool.
    static boost::asio::awaitable<InferenceConfig> load(std::filesystem::path home);
    // The same, on the calling thread.
    static InferenceConfig load_blocking(const std::filesystem::path& home);
    // The settings of a document's text; an error description that never quotes the text.
    static std::expected<InferenceConfig, std::string> parse(std::string_view text, const std::filesystem::path& home);

    std::filesystem::path models_path() const;
};

}  // namespace vellomar::inference
