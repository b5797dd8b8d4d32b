/*
 * Finds models that suit this machine and downloads a chosen one into the models directory under
 * home. A search detects the hardware, asks the hub, then merges the answer behind the built-in
 * entries and prints a numbered list that shows the repo and file of each model. Those two values
 * are what the download tool takes as arguments. Both tools block on the runtime until their
 * coroutine ends, and a failed download leaves its reason in the log and a manual URL in the
 * answer.
 */
#include "mcp/tools/model_hub.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "inference/hardware.hpp"
#include "inference/model_registry/curated.hpp"
#include "inference/model_registry/downloader.hpp"
#include "inference/model_registry/hf_api.hpp"
#include "mcp/context.hpp"

#include <fmt/core.h>

#include <algorithm>

namespace vellomar::mcp::tools {

namespace {

namespace registry = inference::model_registry;

constexpr std::string_view MODEL_HUB_TARGET = "vellomar_mcp::tools::model_hub";
// Limits the printed list only; merging still works on all the entries.
constexpr std::size_t MAX_LISTED = 15;

std::string_view tier_mark(registry::ModelTier tier) { return tier == registry::ModelTier::Recommended ? "[推薦]" : "[社群]"; }

// Owns its query and path by value, because the coroutine still needs them after it has been
// suspended.
boost::asio::awaitable<ToolResult> search(std::string query, std::filesystem::path home) {
    const auto hardware = co_await inference::detect_hardware();
    // Available memory, not the total, so the same query can list different models as the load on
    // the machine changes.
    const auto ram = hardware.ram_available_mb;
    auto hub = co_await registry::search_models(query, home, ram);
    const auto curated = registry::builtin_registry();
    // The built-in entries go in first and so head the list. They are filtered by memory alone;
    // the query is used for the hub search.
    auto merged = registry::filter_by_hardware(curated, ram);
    for (auto& e : hub) {
        // Repo and filename together identify a model, so two files of one repo both stay. The
        // check runs against the growing list, so it drops repeats within the hub's answer as well
        // as copies of built-in entries.
        const bool listed = std::ranges::any_of(merged, [&](const registry::RegistryEntry& m) {
            return m.repo == e.repo && m.filename == e.filename;
        });
        // The move comes after the comparison, which still needs the entry's strings.
        if (!listed) merged.push_back(std::move(e));
    }
    if (merged.empty()) co_return tool_text(fmt::format("No models found for query: '{}' (RAM: {} MB)", query, ram));
    auto text = fmt::format("Models for '{}' (RAM: {} MB):\n", query, ram);
    for (std::size_t i = 0; i < merged.size() && i < MAX_LISTED; ++i) {
        const auto& e = merged[i];
        text += fmt::format("\n  {}. {} {} ({}, {}) — {}\n     repo: {} file: {}", i + 1, tier_mark(e.tier), e.name, e.params,
                            e.size_display(), e.description, e.repo, e.filename);
    }
    co_return tool_text(std::move(text));
}

}  // namespace

ToolResult handle_model_search(ToolContext& ctx, const ToolArgs& args) {
    // With no query given, a general search for chat models in GGUF format is made.
    std::string query(args.text("query").value_or("chat gguf"));
    return ctx.mcp.runtime().block_on(search(std::move(query), ctx.home()));
}

ToolResult handle_model_download(ToolContext& ctx, const ToolArgs& args) {
    const auto repo = args.non_empty_text("repo");
    const auto filename = args.non_empty_text("filename");
    if (!repo || !filename) return tool_error("repo and filename are required");
    // Names never steer a path or an address: both are checked before anything is joined or sent.
    if (auto ok = registry::validate_repo(*repo); !ok) {
        log::emit(log::Level::Warn, MODEL_HUB_TARGET, "Refused a model download name", {{"error", ok.error().to_string()}});
        return tool_error(ok.error().to_string());
    }
    // Built from the arguments, not looked up in the registry, so only these three fields are set
    // and the model counts as a community one even if it is also a built-in entry.
    registry::RegistryEntry entry;
    entry.repo = std::string(*repo);
    entry.filename = std::string(*filename);
    entry.tier = registry::ModelTier::Community;
    auto done = ctx.mcp.runtime().block_on(registry::download_model(entry, ctx.home() / "models"));
    if (!done) {
        // The result sends people to the log: the reason must be there.
        log::emit(log::Level::Warn, MODEL_HUB_TARGET, "Model download failed",
                  {{"repo", entry.repo}, {"filename", entry.filename}, {"error", done.error().to_string()}});
        // The URL comes from the same entry that was tried, so the user can fetch that very file
        // by hand.
        return tool_error(fmt::format("Download failed. Check logs for details.\nManual URL: {}", entry.download_url()));
    }
    return tool_text(fmt::format("Downloaded to: {}", done->string()));
}

}  // namespace vellomar::mcp::tools
