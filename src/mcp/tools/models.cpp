/*
 * Builds the text replies for listing, loading, unloading and recommending local GGUF models. The
 * list, load and unload handlers hand a coroutine to with_call_engine, which runs it on an
 * inference engine; the recommendation needs no engine and goes to the runtime directly. Loading
 * first refuses an id that could point outside the models directory. Load and unload await
 * engine.init() before their own step, while listing goes straight to list_models(). An engine
 * failure comes back as an error result whose text says which step failed.
 */
#include "mcp/tools/models.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "inference/engine.hpp"
#include "inference/hardware.hpp"
#include "inference/model_registry/curated.hpp"
#include "inference/model_registry/registry.hpp"
#include "mcp/context.hpp"
#include "mcp/tools/inference.hpp"
#include "net/base_address.hpp"

#include <fmt/core.h>

#include <limits>

namespace vellomar::mcp::tools {

namespace {

using inference::InferenceEngine;
using inference::ModelInfo;
using ModelsReply = boost::asio::awaitable<ToolResult>;

// The host the help text sends people to: the hub the model tools download from.
std::string hub_host() { return std::string(net::host_of(inference::model_registry::hub_origin())); }

// The KV cache is added on top of estimated_memory_mb here. With total 4000, k 500 and a streaming
// estimate of 200 the text is "KV ~500→~200MB, total ~4500→~4200MB"; without streaming_ctx it is
// "KV ~500MB, total ~4500MB".
std::string memory_text(const ModelInfo& m, const std::optional<std::uint32_t>& streaming_ctx) {
    const auto k = m.kv_cache_mb;
    const auto total = m.estimated_memory_mb;
    // With no cache estimate there is nothing to compare, so the streaming figures are left out
    // even when StreamingLLM is on.
    if (k == 0) return fmt::format("total ~{}MB", total);
    if (streaming_ctx) {
        const auto s = ModelInfo::estimate_kv_cache_mb(m.param_count, *streaming_ctx);
        return fmt::format("KV ~{}→~{}MB, total ~{}→~{}MB", k, s, total + k, total + s);
    }
    return fmt::format("KV ~{}MB, total ~{}MB", k, total + k);
}

// The engine is held by reference across the co_await, so it has to stay alive until this
// coroutine has finished.
ModelsReply model_list_on(InferenceEngine& engine) {
    const auto models = co_await engine.list_models();
    if (models.empty())
        co_return tool_text(fmt::format("No models found in ~/.vellomar/models/\n\nTo get started:\n1. Download a GGUF model (e.g., "
                                        "from {})\n2. Place it in ~/.vellomar/models/\n3. Run model_list again",
                                        hub_host()));

    std::string text = fmt::format("Available models ({}):\n", models.size());
    std::optional<std::uint32_t> streaming_ctx;
    // streaming_ctx stays empty unless the section exists and is enabled, and memory_text then
    // prints single figures instead of before→after pairs.
    if (const auto& s = engine.config().streaming_llm; s && s->enabled) {
        // Saturating: settings this large are nonsense, but must not wrap to a small context.
        const std::uint64_t sum =
            s->sink_size > std::numeric_limits<std::uint64_t>::max() - s->window_size ? std::numeric_limits<std::uint64_t>::max()
                                                                                      : s->sink_size + s->window_size;
        text += fmt::format("\nStreamingLLM: ON (sink={}, window={}, effective ctx={})\n", s->sink_size, s->window_size, sum);
        // Clamped rather than cut: a bare cast would turn 4294967301 into 5 and show a tiny cache.
        // The line printed above keeps the full 64-bit sum.
        streaming_ctx = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
    }
    text += "\n  (KV cache estimates are approximate lower bounds for typical GQA models)";
    for (const auto& m : models)
        text += fmt::format("\n  {} ({} {} {}) — {}MB weights, {}{}", m.name, m.architecture, m.param_count, m.quantization,
                            m.size_bytes / 1'048'576, memory_text(m, streaming_ctx), m.loaded ? " [LOADED]" : "");
    co_return tool_text(std::move(text));
}

// A model id names a model, never a place: one that could leave the models directory is refused
// before any engine is built, with the text a file-serving backend gives it.
bool steers_a_path(std::string_view id) {
    // The test looks at the text alone: ".." counts anywhere, so "a..b" is refused too, while the
    // single dot of "model.gguf" passes. The backslash counts on every platform.
    return id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos ||
           id.find("..") != std::string_view::npos;
}

boost::asio::awaitable<ToolResult> recommend() {
    namespace registry = inference::model_registry;
    const auto hw = co_await inference::detect_hardware();
    auto text = fmt::format("Hardware: {} ({})\nRAM: {} MB available / {} MB total\nRecommended max model: {:.1f} GB\n\n"
                            "Recommended models:\n",
                            hw.gpu_name, inference::to_string(hw.gpu_type), hw.ram_available_mb, hw.ram_total_mb,
                            hw.max_model_size_gb);
    // The filter goes by the RAM available at this moment, not by the total or by the
    // max_model_size_gb shown in the header, so the list can differ between calls.
    const auto fitting = registry::filter_by_hardware(registry::builtin_registry(), hw.ram_available_mb);
    for (std::size_t i = 0; i < fitting.size(); ++i) {
        const auto& e = fitting[i];
        text += fmt::format("\n  {}. {} ({}, {}) — {}\n     repo: {} file: {}", i + 1, e.name, e.params, e.size_display(),
                            e.description, e.repo, e.filename);
    }
    if (fitting.empty()) text += "\n  No models fit in available RAM.";
    co_return tool_text(std::move(text));
}

}  // namespace

ToolResult handle_model_recommend(ToolContext& ctx, const ToolArgs&) { return ctx.mcp.runtime().block_on(recommend()); }

ToolResult handle_model_list(ToolContext& ctx, const ToolArgs&) { return with_call_engine(ctx, model_list_on); }

ToolResult handle_model_load(ToolContext& ctx, const ToolArgs& args) {
    auto id = args.require("model_id", "model_id is required");
    if (!id) return std::move(id.error());
    if (steers_a_path(*id))
        return tool_error(fmt::format("Failed to load model: {}", inference::InferenceError::model_not_found(std::string(*id)).to_string()));
    // The captures of a coroutine lambda live in the lambda object, not in the coroutine's frame,
    // so the lambda must outlive the awaitable it returns. The id is captured as an owned string,
    // which frees the coroutine from the lifetime of args.
    return with_call_engine(ctx, [id = std::string(*id)](InferenceEngine& engine) -> ModelsReply {
        // A failed init ends the call here, so load_model is not tried on an engine that did not
        // start.
        if (auto done = co_await engine.init(); !done)
            co_return tool_error(fmt::format("Failed to init inference engine: {}", done.error().to_string()));
        auto loaded = co_await engine.load_model(id);
        if (!loaded) co_return tool_error(fmt::format("Failed to load model: {}", loaded.error().to_string()));
        co_return tool_text(fmt::format("Model loaded: {} ({} {} {})\nEstimated memory: {}MB\nContext length: {}", loaded->name,
                                        loaded->architecture, loaded->param_count, loaded->quantization,
                                        loaded->estimated_memory_mb, loaded->context_length));
    });
}

ToolResult handle_model_unload(ToolContext& ctx, const ToolArgs&) {
    return with_call_engine(ctx, [](InferenceEngine& engine) -> ModelsReply {
        if (auto done = co_await engine.init(); !done)
            co_return tool_error(fmt::format("Failed to init inference engine: {}", done.error().to_string()));
        if (auto unloaded = co_await engine.unload_model(); !unloaded)
            co_return tool_error(fmt::format("Failed to unload: {}", unloaded.error().to_string()));
        co_return tool_text("Model unloaded successfully. Memory freed.");
    });
}

}  // namespace vellomar::mcp::tools
