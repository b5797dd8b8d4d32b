/*
 * Controls one long-lived llamafile server and lists the files it could run. Start reads the
 * settings afresh, gets the matching manager from manager_for and blocks until that manager has
 * started; stop takes the same kept manager and ends its server. The kept pointer lives in the MCP
 * context and is touched only under its mutex, while the start itself and the stop tool's call run
 * outside the lock. Listing uses the settings alone and leaves the manager untouched.
 */
#include "mcp/tools/llamafile.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "inference/config.hpp"
#include "inference/llamafile.hpp"
#include "inference/util.hpp"
#include "mcp/context.hpp"
#include "net/base_address.hpp"

#include <fmt/core.h>

namespace vellomar::mcp::tools {

namespace {

using inference::LlamafileManager;

constexpr std::string_view LLAMAFILE_TOOLS_TARGET = "vellomar_mcp::tools::llamafile";
constexpr std::string_view DEFAULT_HUB_BASE = "https://huggingface.co";
constexpr std::string_view RELEASES = "github.com/Mozilla-Ocho/llamafile/releases";

// Gives only the host, for display in the help text. An override that env_base refuses is logged
// and the default host is shown, so a bad setting does not fail the listing.
std::string llamafile_hub_host() {
    auto base = net::env_base("VELLOMAR_MODEL_HUB_BASE", DEFAULT_HUB_BASE);
    if (!base) {
        log::warn(LLAMAFILE_TOOLS_TARGET, "{}", base.error());
        return std::string(net::host_of(DEFAULT_HUB_BASE));
    }
    return std::string(net::host_of(*base));
}

// A missing llamafile table and one that is switched off both give nullopt, so callers have a
// single disabled case to handle.
std::optional<inference::LlamafileConfig> enabled_table(const std::filesystem::path& home) {
    auto config = inference::InferenceConfig::load_blocking(home);
    if (!config.llamafile || !config.llamafile->enabled) return std::nullopt;
    return std::move(config.llamafile);
}

// The kept manager for these settings: the one already kept when its settings are the same,
// else a new one that replaces it (and so ends a server started under the old settings).
std::shared_ptr<LlamafileManager> manager_for(McpContext& mcp, const inference::LlamafileConfig& settings) {
    // Declared before the lock and therefore destroyed after it is released: if this is the last
    // owner, the old manager's destructor runs outside the mutex.
    std::shared_ptr<LlamafileManager> replaced;
    std::lock_guard lock(mcp.kept_llamafile_mutex());
    auto& kept = mcp.kept_llamafile();
    if (!kept || !(kept->config() == settings)) {
        replaced = std::exchange(kept, std::make_shared<LlamafileManager>(settings));
        // An explicit stop is needed because an engine call may still share ownership of the old
        // manager, so dropping this pointer alone might not end its server. It comes before the
        // new manager is returned for starting.
        if (replaced) replaced->stop();
    }
    return kept;
}

}  // namespace

ToolResult handle_llamafile_start(ToolContext& ctx, const ToolArgs& args) {
    // Stays empty when no file is named, which leaves the choice to the manager's start.
    std::optional<std::string> file;
    if (auto f = args.text("file")) file = std::string(*f);
    const auto settings = enabled_table(ctx.home());
    if (!settings)
        return tool_error(fmt::format("Failed to start llamafile: {}",
                                      inference::InferenceError::config("llamafile is not enabled in inference.toml").to_string()));
    // The shared pointer keeps this manager alive through the blocking start, even if another call
    // replaces the kept one meanwhile.
    auto manager = manager_for(ctx.mcp, *settings);
    auto started = ctx.mcp.runtime().block_on(manager->start(std::move(file)));
    if (!started) return tool_error(fmt::format("Failed to start llamafile: {}", started.error().to_string()));
    return tool_text("llamafile server started successfully");
}

ToolResult handle_llamafile_stop(ToolContext& ctx, const ToolArgs&) {
    std::shared_ptr<LlamafileManager> kept;
    {
        // The lock covers only the pointer copy, so other calls need not wait while the server
        // stops. With nothing kept the answer is the same, which lets the call be repeated.
        std::lock_guard lock(ctx.mcp.kept_llamafile_mutex());
        kept = ctx.mcp.kept_llamafile();
    }
    // The kept server stops even when inference.toml no longer enables it.
    if (kept) kept->stop();
    return tool_text("llamafile server stopped");
}

ToolResult handle_llamafile_list(ToolContext& ctx, const ToolArgs&) {
    std::vector<std::string> files;
    // When llamafile is disabled the list stays empty, so the answer is the same getting-started
    // text as for an empty directory.
    if (const auto settings = enabled_table(ctx.home())) files = inference::list_llamafiles(inference::expand_tilde(settings->dir));
    if (files.empty())
        return tool_text(fmt::format("No llamafiles found in ~/.vellomar/llamafiles/\n\nTo get started:\n1. Download a .llamafile from {} or {}\n"
                                     "2. Place it in ~/.vellomar/llamafiles/\n3. Run llamafile_list again",
                                     llamafile_hub_host(), RELEASES));
    std::string items;
    for (const auto& f : files) {
        if (!items.empty()) items += '\n';
        items += "  - " + f;
    }
    return tool_text(fmt::format("Available llamafiles ({}):\n{}", files.size(), items));
}

}  // namespace vellomar::mcp::tools
