/*
 * Turns inference.toml into an InferenceConfig. The schema tables tie each key of the file to a
 * member, and parse runs the document through them, then fills in the models directory, opens the
 * encrypted API key and repairs the voice settings. load runs load_blocking on the blocking pool,
 * and load_blocking reads the file, checks its encoding and calls parse. A fault in reading or
 * parsing ends in a full set of defaults, with a warning unless the file is simply absent. Fault
 * texts pass through the two filters below before they can be logged.
 */
#include "inference/config.hpp"

#include "core/async.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/record_io.hpp"
#include "core/toml.hpp"
#include "core/utf8.hpp"
#include "inference/util.hpp"
#include "security/config_crypto.hpp"

#include <array>

namespace vellomar::inference {

namespace {

constexpr std::string_view CONFIG_TARGET = "vellomar_inference::config";

// "auto" must stay in both lists: it is the value validate falls back to, and a second validate
// should accept it without another warning.
constexpr std::array<std::string_view, 4> ASR_PROVIDERS = {"auto", "sensevoice", "whisper-api", "whisper-local"};
constexpr std::array<std::string_view, 5> TTS_PROVIDERS = {"auto", "piper", "minimax", "edge-tts", "openai-tts"};

// The comparison is exact, so "Auto" does not match "auto".
bool one_of(std::string_view text, std::span<const std::string_view> names) {
    for (auto n : names)
        if (n == text) return true;
    return false;
}

// The reader's description of a syntax fault, with what it quotes of the document taken out: a
// credential written without quotes must not reach the log.
std::string without_quotes(std::string_view message) {
    std::string out;
    for (std::size_t i = 0; i < message.size(); ++i) {
        const char c = message[i];
        if (c == '`' || c == '\'') {
            const auto close = message.find(c, i + 1);
            // The quoted part and both its marks become one ellipsis: "expected `=`, found 'abc'"
            // turns into "expected …, found …". Moving i to the closing mark keeps that mark from
            // opening a new quotation.
            if (close != std::string_view::npos) {
                out += "…";
                i = close;
                continue;
            }
        }
        out += c;
    }
    return out;
}

// The same for a reading error: the value's kind stays ("invalid type: integer, expected u32"),
// the value itself does not; keys, places and expected types are the program's own words.
std::string without_values(std::string message) {
    // Only messages that begin with one of these forms are rewritten; others are returned as they
    // came.
    for (std::string_view prefix : {"invalid type: ", "invalid value: ", "unknown variant "}) {
        if (!message.starts_with(prefix)) continue;
        const auto end = message.find(", expected");
        if (end == std::string::npos) break;
        std::string head = message.substr(prefix.size(), end - prefix.size());
        std::string kept;
        for (std::size_t i = 0; i < head.size(); ++i) {
            if (head[i] == '`') {
                const auto close = head.find('`', i + 1);
                if (close != std::string::npos) {
                    // Takes the space before the value along with it, so "invalid type: string
                    // `abc`, expected u32" becomes "invalid type: string, expected u32".
                    if (!kept.empty() && kept.back() == ' ') kept.pop_back();
                    i = close;
                    continue;
                }
            }
            kept += head[i];
        }
        std::string out(prefix);
        // With the variant removed nothing follows the prefix, so its final space goes too:
        // "unknown variant `foo`, expected" becomes "unknown variant, expected".
        if (prefix == "unknown variant " && kept.empty()) out.pop_back();
        return out + kept + message.substr(end);
    }
    return message;
}

}  // namespace

// The file's spellings of the enumerations.
std::string_view as_str(BackendType type) {
    switch (type) {
        case BackendType::LlamaCpp: return "llama_cpp";
        case BackendType::OpenAiCompat: return "open_ai_compat";
        case BackendType::MistralRs: return "mistral_rs";
    }
    // Reached only by a value that is none of the enumerators. The switch has no default, so a
    // compiler can warn when a new backend is left out.
    return "llama_cpp";
}

std::string_view as_str(SpeculativeMethod method) { return method == SpeculativeMethod::Draft ? "draft" : "self"; }

}  // namespace vellomar::inference

namespace vellomar::core::record {

using namespace vellomar::inference;

// names and values are parallel: the text at an index stands for the enumerator at the same index.
// A new backend goes into both arrays at the same place, and its text must equal the one as_str
// returns. These specialisations have to be declared before anything instantiates them, which is
// why they stand above parse.
template <>
struct EnumTexts<BackendType> {
    static constexpr std::array<std::string_view, 3> names = {"llama_cpp", "open_ai_compat", "mistral_rs"};
    static constexpr std::array<BackendType, 3> values = {BackendType::LlamaCpp, BackendType::OpenAiCompat,
                                                          BackendType::MistralRs};
};

template <>
struct EnumTexts<SpeculativeMethod> {
    static constexpr std::array<std::string_view, 2> names = {"draft", "self"};
    static constexpr std::array<SpeculativeMethod, 2> values = {SpeculativeMethod::Draft, SpeculativeMethod::Self};
};

using PortCodec = IntRange<std::uint16_t, 0, 65535>;

// In this and the following tables the text is the key in the file and the pointer names the
// member that receives it. Renaming a member leaves the file format alone as long as the text
// stays the same.
template <>
struct Schema<GenerationParams> {
    static constexpr std::string_view name = "GenerationParams";
    static constexpr FieldInfo fields[] = {
        opt<&GenerationParams::max_tokens>("max_tokens"), opt<&GenerationParams::temperature>("temperature"),
        opt<&GenerationParams::top_p>("top_p"),           opt<&GenerationParams::stop>("stop"),
        opt<&GenerationParams::gpu_layers>("gpu_layers"), opt<&GenerationParams::context_size>("context_size"),
    };
};

template <>
struct Schema<RouterConfig> {
    static constexpr std::string_view name = "RouterConfig";
    static constexpr FieldInfo fields[] = {
        opt<&RouterConfig::enabled>("enabled"),
        opt<&RouterConfig::fast_threshold>("fast_threshold"),
        opt<&RouterConfig::strong_threshold>("strong_threshold"),
        opt<&RouterConfig::fast_model>("fast_model"),
        opt<&RouterConfig::strong_model>("strong_model"),
        opt<&RouterConfig::max_fast_prompt_tokens>("max_fast_prompt_tokens"),
        opt<&RouterConfig::cloud_keywords>("cloud_keywords"),
        opt<&RouterConfig::fast_keywords>("fast_keywords"),
    };
};

// The provider names are plain strings here; VoiceConfig::validate checks them after the record
// has been read, so an unknown one does not make the whole file fail.
template <>
struct Schema<VoiceConfig> {
    static constexpr std::string_view name = "VoiceConfig";
    static constexpr FieldInfo fields[] = {
        opt<&VoiceConfig::asr_provider>("asr_provider"), opt<&VoiceConfig::tts_provider>("tts_provider"),
        opt<&VoiceConfig::asr_language>("asr_language"), opt<&VoiceConfig::tts_voice>("tts_voice"),
        opt<&VoiceConfig::voice_reply_enabled>("voice_reply_enabled"),
    };
};

template <>
struct Schema<EmbeddingConfig> {
    static constexpr std::string_view name = "EmbeddingConfig";
    static constexpr FieldInfo fields[] = {
        opt<&EmbeddingConfig::enabled>("enabled"),         opt<&EmbeddingConfig::model>("model"),
        opt<&EmbeddingConfig::model_dir>("model_dir"),     opt<&EmbeddingConfig::auto_download>("auto_download"),
        opt<&EmbeddingConfig::max_history>("max_history"), opt<&EmbeddingConfig::threads>("threads"),
    };
};

// Both forms of the key are marked concealed. parse folds api_key_enc into api_key, so code that
// uses a parsed configuration needs to look only at api_key.
template <>
struct Schema<OpenAiCompatConfig> {
    static constexpr std::string_view name = "OpenAiCompatConfig";
    static constexpr FieldInfo fields[] = {
        req<&OpenAiCompatConfig::base_url>("base_url"),
        opt<&OpenAiCompatConfig::api_key>("api_key").concealed(),
        req<&OpenAiCompatConfig::model>("model"),
        opt<&OpenAiCompatConfig::api_key_enc>("api_key_enc").concealed(),
    };
};

template <>
struct Schema<SpeculativeConfig> {
    static constexpr std::string_view name = "SpeculativeConfig";
    static constexpr FieldInfo fields[] = {
        req<&SpeculativeConfig::method>("method"),
        opt<&SpeculativeConfig::draft_model>("draft_model"),
        opt<&SpeculativeConfig::num_tokens>("num_tokens"),
    };
};

// speculative is a record of its own, so the schema for SpeculativeConfig must stay above this
// one.
template <>
struct Schema<MistralRsConfig> {
    static constexpr std::string_view name = "MistralRsConfig";
    static constexpr FieldInfo fields[] = {
        opt<&MistralRsConfig::isq_bits>("isq_bits"),
        opt<&MistralRsConfig::paged_attention>("paged_attention"),
        opt<&MistralRsConfig::speculative>("speculative"),
    };
};

// port goes through PortCodec, whose range of 0 to 65535 is that of a 16-bit port number.
template <>
struct Schema<LlamafileConfig> {
    static constexpr std::string_view name = "LlamafileConfig";
    static constexpr FieldInfo fields[] = {
        opt<&LlamafileConfig::enabled>("enabled"),
        opt<&LlamafileConfig::dir>("dir"),
        opt<&LlamafileConfig::default_file>("default_file"),
        opt<PortCodec, &LlamafileConfig::port>("port"),
        opt<&LlamafileConfig::host>("host"),
        opt<&LlamafileConfig::gpu_layers>("gpu_layers"),
        opt<&LlamafileConfig::context_size>("context_size"),
        opt<&LlamafileConfig::extra_args>("extra_args"),
    };
};

template <>
struct Schema<ExoConfig> {
    static constexpr std::string_view name = "ExoConfig";
    static constexpr FieldInfo fields[] = {
        opt<&ExoConfig::enabled>("enabled"),
        opt<&ExoConfig::endpoint>("endpoint"),
        opt<&ExoConfig::fallback_endpoints>("fallback_endpoints"),
        opt<&ExoConfig::model>("model"),
        opt<&ExoConfig::health_check_interval_secs>("health_check_interval_secs"),
        opt<&ExoConfig::timeout_secs>("timeout_secs"),
    };
};

template <>
struct Schema<MlxConfig> {
    static constexpr std::string_view name = "MlxConfig";
    static constexpr FieldInfo fields[] = {
        opt<&MlxConfig::enabled>("enabled"),     opt<&MlxConfig::model>("model"),
        opt<&MlxConfig::adapter_path>("adapter_path"), opt<&MlxConfig::max_tokens>("max_tokens"),
        opt<&MlxConfig::temperature>("temperature"),   opt<&MlxConfig::python>("python"),
    };
};

template <>
struct Schema<LlmLinguaConfig> {
    static constexpr std::string_view name = "LlmLinguaConfig";
    static constexpr FieldInfo fields[] = {
        opt<&LlmLinguaConfig::enabled>("enabled"),           opt<&LlmLinguaConfig::target_ratio>("target_ratio"),
        opt<&LlmLinguaConfig::model>("model"),               opt<&LlmLinguaConfig::python>("python"),
        opt<&LlmLinguaConfig::force_tokens>("force_tokens"), opt<&LlmLinguaConfig::min_length>("min_length"),
    };
};

// The units differ: StreamingWindow compares sink_size with a number of messages, but window_size
// and eviction_threshold with estimated tokens.
template <>
struct Schema<StreamingLlmConfig> {
    static constexpr std::string_view name = "StreamingLlmConfig";
    static constexpr FieldInfo fields[] = {
        opt<&StreamingLlmConfig::enabled>("enabled"),
        opt<&StreamingLlmConfig::sink_size>("sink_size"),
        opt<&StreamingLlmConfig::window_size>("window_size"),
        opt<&StreamingLlmConfig::eviction_threshold>("eviction_threshold"),
    };
};

// The root record, placed after the schemas of the records nested in it. models_dir is optional
// because its default depends on the home directory, which only parse and load_blocking know.
template <>
struct Schema<InferenceConfig> {
    static constexpr std::string_view name = "InferenceConfig";
    static constexpr FieldInfo fields[] = {
        opt<&InferenceConfig::enabled>("enabled"),
        opt<&InferenceConfig::backend>("backend"),
        opt<&InferenceConfig::models_dir>("models_dir"),
        opt<&InferenceConfig::default_model>("default_model"),
        opt<&InferenceConfig::generation>("generation"),
        opt<&InferenceConfig::auto_load>("auto_load"),
        opt<&InferenceConfig::max_memory_mb>("max_memory_mb"),
        opt<&InferenceConfig::openai_compat>("openai_compat"),
        opt<&InferenceConfig::mistralrs>("mistralrs"),
        opt<&InferenceConfig::router>("router"),
        opt<&InferenceConfig::exo>("exo"),
        opt<&InferenceConfig::llamafile>("llamafile"),
        opt<&InferenceConfig::mlx>("mlx"),
        opt<&InferenceConfig::llmlingua>("llmlingua"),
        opt<&InferenceConfig::streaming_llm>("streaming_llm"),
        opt<&InferenceConfig::voice>("voice"),
        opt<&InferenceConfig::embedding>("embedding"),
    };
};

}  // namespace vellomar::core::record

namespace vellomar::inference {

namespace record = core::record;

std::vector<std::string> RouterConfig::default_cloud_keywords() {
    return {"refactor", "architect", "security audit", "multi-step"};
}

// Each Chinese entry has an English counterpart in the list, such as 翻譯 for "translate"; "count"
// and "extract" have no Chinese one.
std::vector<std::string> RouterConfig::default_fast_keywords() {
    return {"translate", "summarize", "classify", "format", "explain", "hello", "hi", "define", "list", "convert",
            "count",     "extract",   "rewrite",  "翻譯",   "摘要",    "分類",  "格式", "解釋",   "你好", "定義",
            "列出",      "轉換",      "改寫"};
}

// Repairs the settings in place instead of rejecting them, so a misspelt provider costs a warning
// and not the rest of the configuration.
void VoiceConfig::validate() {
    if (!one_of(asr_provider, ASR_PROVIDERS)) {
        log::emit(log::Level::Warn, CONFIG_TARGET, "Unknown ASR provider, falling back to auto", {{"provider", asr_provider}});
        asr_provider = "auto";
    }
    if (!one_of(tts_provider, TTS_PROVIDERS)) {
        log::emit(log::Level::Warn, CONFIG_TARGET, "Unknown TTS provider, falling back to auto", {{"provider", tts_provider}});
        tts_provider = "auto";
    }
    std::string kept;
    for (char c : asr_language) {
        // Explicit ranges do not depend on the locale, and they drop every byte of a non-ASCII
        // character. "zh-TW" passes whole, "en_US" becomes "enUS", and a text with nothing left
        // becomes "zh" below.
        const bool ascii_alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (ascii_alnum || c == '-') kept += c;
    }
    asr_language = kept.empty() ? "zh" : std::move(kept);
}

std::expected<InferenceConfig, std::string> InferenceConfig::parse(std::string_view text, const std::filesystem::path& home) {
    auto doc = core::toml::parse(text);
    if (!doc) return std::unexpected(without_quotes(doc.error().detail()));
    InferenceConfig config;
    // Concealed from the root down: no value of the file is quoted in a message.
    const record::KeyPath root{nullptr, {}, 0, true};
    // A value returned here is the fault; an empty result means that config has been filled.
    if (auto f = record::read_record(record::record_info<InferenceConfig>(), *doc, &config, root))
        return std::unexpected(without_values(std::move(*f)));
    // Asks whether the key is in the document, not whether the member is empty, so a path written
    // in the file is never replaced.
    if (record::find(*doc, "models_dir") == nullptr) config.models_dir = (home / "models").string();
    if (config.openai_compat) {
        auto& oc = *config.openai_compat;
        // A key that decrypts replaces a plain api_key from the same file; if decryption yields
        // nothing, the plain one stays. The encrypted form is dropped in either case.
        if (oc.api_key_enc && !oc.api_key_enc->empty())
            if (auto opened = security::decrypt_value(*oc.api_key_enc, home)) oc.api_key = std::move(opened);
        oc.api_key_enc.reset();
    }
    if (config.voice) config.voice->validate();
    return config;
}

// Has no failure result: the caller gets either the parsed file or the defaults, never a mixture.
// One bad value therefore sets aside the whole file.
InferenceConfig InferenceConfig::load_blocking(const std::filesystem::path& home) {
    InferenceConfig defaults;
    defaults.models_dir = (home / "models").string();
    auto bytes = core::read_bytes(home / INFERENCE_FILE);
    if (!bytes) {
        const auto& e = bytes.error();
        // A missing file is the normal state of a fresh home, so it gives the defaults without a
        // warning.
        if (e.kind == core::ReadError::Kind::System && e.code == std::errc::no_such_file_or_directory) return defaults;
        log::warn(CONFIG_TARGET, "Failed to read inference.toml: {}, using defaults", e.message());
        return defaults;
    }
    if (!core::is_valid_utf8(*bytes)) {
        log::warn(CONFIG_TARGET, "Failed to read inference.toml: {}, using defaults", "stream did not contain valid UTF-8");
        return defaults;
    }
    auto config = parse(*bytes, home);
    if (!config) {
        log::warn(CONFIG_TARGET, "Failed to parse inference.toml: {}, using defaults", config.error());
        return defaults;
    }
    // The move is needed to avoid a copy, since a dereferenced std::expected is not moved from
    // implicitly.
    return std::move(*config);
}

// home is taken by value so that the coroutine owns it while suspended. The lambda may capture it
// by reference because the coroutine does not go on until the pool has finished.
boost::asio::awaitable<InferenceConfig> InferenceConfig::load(std::filesystem::path home) {
    co_return co_await core::on_blocking_pool([&] { return load_blocking(home); });
}

// Expanded at each call; models_dir itself keeps the spelling from the file.
std::filesystem::path InferenceConfig::models_path() const { return expand_tilde(models_dir); }

}  // namespace vellomar::inference
