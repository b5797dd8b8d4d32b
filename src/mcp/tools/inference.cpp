/*
 * Answers four read-only tool calls about local inference by running coroutines to completion on
 * the server's runtime, with the calling thread blocked until the text is ready. Status, mode and
 * route queries share one path: the handler passes a callback to with_call_engine, which sets up
 * the llamafile factory and blocks on run_on_engine, and that coroutine creates the engine and
 * awaits the callback. Hardware detection goes round the engine and calls the detector directly.
 * The state shared with other calls is the kept llamafile manager, which is read under its mutex.
 */
#include "mcp/tools/inference.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "inference/engine.hpp"
#include "inference/hardware.hpp"
#include "inference/llamafile.hpp"
#include "mcp/context.hpp"

#include <fmt/core.h>

namespace vellomar::mcp::tools {

namespace {

using inference::InferenceEngine;
using Reply = boost::asio::awaitable<ToolResult>;

constexpr std::string_view INFERENCE_TOOLS_TARGET = "vellomar_mcp::tools::inference";

// Takes its arguments by value so that the coroutine frame owns them across every suspension. The
// frame also holds the engine and the callback until the awaited use has finished, so the callback
// may keep references to the engine and to its own captures while it runs.
Reply run_on_engine(std::filesystem::path home, inference::EngineOptions options, EngineUse use) {
    auto engine = co_await InferenceEngine::create(std::move(home), std::move(options));
    co_return co_await use(*engine);
}

Reply inference_status_on(InferenceEngine& engine) {
    // Initialised so that availability and the hardware block report the real state; a failed
    // init still leaves whatever it detected before failing.
    if (auto done = co_await engine.init(); !done)
        log::warn(INFERENCE_TOOLS_TARGET, "Inference engine init failed: {}", done.error().to_string());
    // Asked after init, whose failure is only logged: the call still answers with a status text
    // instead of an error.
    const bool available = co_await engine.is_available();
    const auto hardware = engine.hardware();
    const auto models = co_await engine.list_models();
    std::size_t loaded = 0;
    for (const auto& m : models) loaded += m.loaded ? 1 : 0;

    auto text = fmt::format("Inference Engine Status:\n  Enabled: {}\n  Available: {}\n  Models: {} available, {} loaded",
                            engine.config().enabled, available, models.size(), loaded);
    // The hardware block is added only when the engine holds a detection result; otherwise the
    // text ends after the model counts.
    if (hardware)
        text += fmt::format("\n  GPU: {} ({})\n  RAM: {}MB / {}MB\n  Recommended backend: {}", hardware->gpu_name,
                            inference::to_string(hardware->gpu_type), hardware->ram_available_mb, hardware->ram_total_mb,
                            inference::to_string(hardware->recommended_backend));
    co_return tool_text(std::move(text));
}

Reply inference_mode_on(InferenceEngine& engine) {
    auto& manager = engine.manager();
    // First, so that a llamafile server the selection starts answers "running" below.
    const auto mode = co_await manager.current_mode();
    // Each probe tests the pointer first, so a backend that is not set up is not awaited and reads
    // as unavailable or stopped.
    const bool exo = manager.exo() && co_await manager.exo()->health_check();
    const bool llamafile = manager.llamafile() && co_await manager.llamafile()->is_healthy();
    const bool mlx = engine.mlx_bridge() && co_await engine.mlx_bridge()->is_available();
    co_return tool_text(fmt::format("Inference Manager Status:\n\n  Current mode: {}\n  Exo cluster: {}\n  llamafile: {}\n  MLX bridge: {}",
                                    inference::to_string(mode), exo ? "available" : "unavailable",
                                    llamafile ? "running" : "stopped", mlx ? "available (Apple Silicon)" : "unavailable"));
}

}  // namespace

ToolResult with_call_engine(ToolContext& ctx, EngineUse use) {
    // The options carry only the factory; the callback decides what is done with the engine. The
    // factory holds a reference to ctx.mcp, which stays valid because block_on below does not
    // return before the coroutine has ended.
    inference::EngineOptions options;
    // A server llamafile_start keeps running is this call's llamafile too, so the selection
    // finds it healthy instead of starting a second one on its port.
    options.manager.make_llamafile = [&mcp = ctx.mcp](const inference::LlamafileConfig& settings) -> std::shared_ptr<inference::LlamafileServer> {
        // Held while the kept pointer is read and copied, because llamafile_start may replace it
        // from another call. The copy returned shares ownership, so the manager survives a
        // replacement that comes later.
        std::lock_guard lock(mcp.kept_llamafile_mutex());
        // All three conditions must hold: a manager is kept, its settings equal the ones asked
        // for, and it is running. In any other case the engine gets a manager of its own, and the
        // kept one is left as it is.
        if (const auto& kept = mcp.kept_llamafile();
            kept && kept->config() == settings && kept->state() == inference::ServerState::Running)
            return kept;
        return std::make_shared<inference::LlamafileManager>(settings);
    };
    return ctx.mcp.runtime().block_on(run_on_engine(ctx.home(), std::move(options), std::move(use)));
}

ToolResult handle_inference_status(ToolContext& ctx, const ToolArgs&) { return with_call_engine(ctx, inference_status_on); }

ToolResult handle_inference_mode(ToolContext& ctx, const ToolArgs&) { return with_call_engine(ctx, inference_mode_on); }

// Needs no engine and so no inference.toml: the detector runs afresh on each call.
ToolResult handle_hardware_info(ToolContext& ctx, const ToolArgs&) {
    const auto hw = ctx.mcp.runtime().block_on(inference::detect_hardware());
    return tool_text(fmt::format(
        "Hardware Detection Results:\n\n  GPU: {} ({})\n  VRAM: {}MB total, {}MB available\n  RAM: {}MB total, {}MB available\n"
        "  CPU cores: {}\n  Recommended backend: {}\n  Recommended max model: {:.1f}GB",
        hw.gpu_name, inference::to_string(hw.gpu_type), hw.vram_total_mb, hw.vram_available_mb, hw.ram_total_mb,
        hw.ram_available_mb, hw.cpu_cores, inference::to_string(hw.recommended_backend), hw.max_model_size_gb));
}

ToolResult handle_route_query(ToolContext& ctx, const ToolArgs& args) {
    auto prompt = args.require("prompt", "prompt is required");
    if (!prompt) return std::move(prompt.error());
    std::string system_prompt(args.text("system_prompt").value_or(""));
    // The strings are copied into the closure, so they do not depend on the argument views. The
    // coroutine reads them through that closure, which run_on_engine keeps in its frame until the
    // answer is ready.
    return with_call_engine(ctx, [prompt = std::string(*prompt), system_prompt = std::move(system_prompt)](InferenceEngine& engine) -> Reply {
        const auto decision = engine.route(system_prompt, prompt);
        const bool router_enabled = engine.router() && engine.router()->config().enabled;
        // A decision without a model prints as "(cloud api)", and a confidence of 0.876 prints as
        // 0.88.
        co_return tool_text(fmt::format("Routing Decision:\n\n  Tier: {}\n  Confidence: {:.2f}\n  Model: {}\n  Reason: {}\n  Router enabled: {}",
                                        inference::to_string(decision.tier), decision.confidence,
                                        decision.model ? *decision.model : std::string("(cloud api)"), decision.reason,
                                        router_enabled));
    });
}

}  // namespace vellomar::mcp::tools
