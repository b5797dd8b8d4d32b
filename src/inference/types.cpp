#include "inference/types.hpp"

#include "core/utf8.hpp"

#include <charconv>

namespace vellomar::inference {

std::string_view to_string(BackendType type) {
    switch (type) {
        case BackendType::LlamaCpp: return "llama.cpp";
        case BackendType::OpenAiCompat: return "openai-compat";
        case BackendType::MistralRs: return "mistral.rs";
    }
    return "llama.cpp";
}

std::string_view to_string(GpuType type) {
    switch (type) {
        case GpuType::AppleSilicon: return "AppleSilicon";
        case GpuType::NvidiaCuda: return "NvidiaCuda";
        case GpuType::AmdRocm: return "AmdRocm";
        case GpuType::IntelArc: return "IntelArc";
        case GpuType::Vulkan: return "Vulkan";
        case GpuType::None: return "None";
    }
    return "None";
}

std::string_view to_string(RoutingTier tier) {
    switch (tier) {
        case RoutingTier::LocalFast: return "local-fast";
        case RoutingTier::LocalStrong: return "local-strong";
        case RoutingTier::CloudApi: return "cloud-api";
    }
    return "local-strong";
}

std::string_view to_string(InferenceMode mode) {
    switch (mode) {
        case InferenceMode::ExoCluster: return "exo-cluster";
        case InferenceMode::Llamafile: return "llamafile";
        case InferenceMode::Direct: return "direct";
        case InferenceMode::OpenAiCompat: return "openai-compat";
        case InferenceMode::CloudOnly: return "cloud-only";
    }
    return "cloud-only";
}

std::uint64_t ModelInfo::estimate_kv_cache_mb(std::string_view param_count, std::uint32_t context_length) {
    std::string text = core::utf8::ascii_lower(param_count);
    while (!text.empty() && text.back() == 'b') text.pop_back();
    std::string_view number = text;
    // The decimal notation numbers are written in: a leading '+' is allowed, as are inf and nan.
    if (!number.empty() && number.front() == '+' && (number.size() < 2 || number[1] != '-')) number.remove_prefix(1);
    double p = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), p);
    if (number.empty() || ec != std::errc() || end != number.data() + number.size()) return 0;
    std::uint64_t bytes_per_token = 524'288;
    if (p <= 1) bytes_per_token = 24'576;
    else if (p <= 3) bytes_per_token = 49'152;
    else if (p <= 5) bytes_per_token = 73'728;
    else if (p <= 10) bytes_per_token = 131'072;
    else if (p <= 20) bytes_per_token = 196'608;
    else if (p <= 40) bytes_per_token = 262'144;
    else if (p <= 80) bytes_per_token = 327'680;
    return static_cast<std::uint64_t>(context_length) * bytes_per_token / 1'048'576;
}

}  // namespace vellomar::inference
