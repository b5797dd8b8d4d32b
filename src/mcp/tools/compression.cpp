/*
 * Runs one of several compressors over the text of a tool call and answers with a readable report
 * of sizes, ratio and result. The handler picks the strategy by name: the meta-token codec and the
 * streaming window run straight through, while LLMLingua and the automatic choice are coroutines
 * that the handler drives to their end with the runtime's block_on. The automatic choice keeps
 * structured text on the lossless codec and also falls back to it when LLMLingua is unavailable.
 * Compressors and windows are built anew for each call.
 */
#include "mcp/tools/compression.hpp"

#include "core/runtime.hpp"
#include "core/utf8.hpp"
#include "inference/compression/llmlingua.hpp"
#include "inference/compression/meta_token.hpp"
#include "inference/compression/streaming_llm.hpp"
#include "mcp/context.hpp"

#include <fmt/core.h>

#include <array>

namespace vellomar::mcp::tools {

namespace {

namespace compression = inference::compression;

// The trailing blanks are part of the markers: "let " does not match "letter". Matching is by
// plain substring, though, so a marker can also be found at the end of a longer word.
constexpr std::array<std::string_view, 23> CODE_MARKERS = {
    "fn ",    "pub ",      "let ",    "const ",   "impl ",     "struct ", "function ", "var ", "import ", "export ", "class ", "def ",
    "self.",  "elif ",     "__init__", "func ",    "package ", "type ",   "interface ", "<?",   "?>",      "<%",      "%>"};

// Percentage removed, from the ratio of original to compressed size: 2.0 gives 50.0, 1.0 gives
// 0.0, and a ratio below 1 gives a negative figure.
double savings(double ratio) { return (1.0 - 1.0 / ratio) * 100.0; }

// Its children end with this MCP server, not at their limit.
compression::LlmLinguaCompressor llmlingua_compressor(std::stop_token server_end) {
    inference::LlmLinguaConfig config;
    config.enabled = true;
    return compression::LlmLinguaCompressor(config, {.stop = std::move(server_end)});
}

ToolResult with_meta_token(std::string_view text) {
    const auto [out, stats] = compression::compress(text);
    // A gain of five percent or less counts as none, and the body then carries a notice in place
    // of the text. At 1.04, for example, the ratio and savings lines are still printed above that
    // notice.
    const auto body = stats.ratio > 1.05 ? fmt::format("Compressed text:\n{}", out)
                                         : std::string("No significant compression achieved (text has little repetition).");
    return tool_text(fmt::format("Compression Result (Meta-Token, lossless):\n\n  Original: {} chars\n  Compressed: {} chars\n  Ratio: {:.2f}x\n"
                                 "  Savings: {:.1f}%\n\n{}",
                                 stats.uncompressed_size, stats.compressed_size, stats.ratio, savings(stats.ratio), body));
}

// Takes the text by value because a coroutine can suspend: the frame must own the string, where a
// view could outlive its source.
boost::asio::awaitable<ToolResult> with_llmlingua(std::string text, std::stop_token server_end) {
    auto compressor = llmlingua_compressor(std::move(server_end));
    if (!co_await compressor.is_available())
        co_return tool_error("LLMLingua-2 is not available. Install with: pip install llmlingua\nFalling back to meta_token is recommended.");
    auto done = co_await compressor.compress(std::move(text));
    if (!done) co_return tool_error(fmt::format("LLMLingua compression failed: {}", done.error().to_string()));
    const auto& [out, stats] = *done;
    co_return tool_text(fmt::format("Compression Result (LLMLingua-2, lossy):\n\n  Original: {} chars\n  Compressed: {} chars\n  Ratio: {:.2f}x\n"
                                    "  Savings: {:.1f}%\n\nCompressed text:\n{}",
                                    stats.uncompressed_size, stats.compressed_size, stats.ratio, savings(stats.ratio), out));
}

// The window keeps its default sizes whatever [streaming_llm] says.
ToolResult with_streaming_llm(std::string_view text) {
    compression::StreamingWindow window;
    // Pushes each non-blank line as one message, so "a\n\nb" makes two. The bound includes
    // text.size() so that a text ending in a newline still reaches a last, empty line, which is
    // skipped; the break on npos then ends the loop.
    for (std::size_t start = 0; start <= text.size();) {
        const auto nl = text.find('\n', start);
        const auto line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!core::utf8::trim(line).empty()) window.push("user", std::string(line));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    const auto stats = window.stats();
    std::string kept;
    for (const auto& [role, content] : window.formatted_messages()) {
        if (!kept.empty()) kept += '\n';
        kept += content;
    }
    return tool_text(fmt::format("Compression Result (StreamingLLM, window):\n\n  Original estimate: {} tokens\n  Window: {} tokens\n"
                                 "  Messages retained: {}\n  Messages evicted: {}\n  Ratio: {:.2f}x\n\nWindowed text:\n{}",
                                 stats.uncompressed_size, stats.compressed_size, window.sink_count() + window.window_count(),
                                 window.evicted_count(), stats.ratio, kept));
}

boost::asio::awaitable<ToolResult> with_auto(std::string text, std::stop_token server_end) {
    if (detect_structured_content(text)) co_return with_meta_token(text);
    // The probe only answers whether LLMLingua can run; with_llmlingua builds its own compressor
    // and checks again. The token is therefore copied here and moved only in the later call.
    auto probe = llmlingua_compressor(server_end);
    if (co_await probe.is_available()) co_return co_await with_llmlingua(std::move(text), std::move(server_end));
    co_return with_meta_token(text);
}

}  // namespace

bool detect_structured_content(std::string_view text) {
    const auto t = core::utf8::trim(text);
    if (t.empty()) return false;
    if ((t.front() == '[' && t.back() == ']') || (t.front() == '{' && t.back() == '}')) return true;
    int found = 0;
    // Each marker counts once however often it occurs. "fn a() { let x; }" scores 2 and stays
    // unstructured; adding "const " would bring it to 3.
    for (auto marker : CODE_MARKERS) found += t.find(marker) != std::string_view::npos ? 1 : 0;
    return found >= 3;
}

ToolResult handle_compress_text(ToolContext& ctx, const ToolArgs& args) {
    auto text = args.require("text", "text is required");
    if (!text) return std::move(text.error());
    const std::string_view strategy = args.text("strategy").value_or("meta_token");
    if (strategy == "meta_token") return with_meta_token(*text);
    if (strategy == "streaming_llm") return with_streaming_llm(*text);
    auto& runtime = ctx.mcp.runtime();
    // The coroutine gets its own copy of the text, and the shutdown token lets the end of the
    // server reach a compression still in progress.
    if (strategy == "llmlingua") return runtime.block_on(with_llmlingua(std::string(*text), runtime.shutdown_source().get_token()));
    if (strategy == "auto") return runtime.block_on(with_auto(std::string(*text), runtime.shutdown_source().get_token()));
    return tool_error(fmt::format("Unknown strategy '{}'. Valid options: meta_token, llmlingua, streaming_llm, auto", strategy));
}

ToolResult handle_decompress_text(ToolContext&, const ToolArgs& args) {
    auto text = args.require("text", "text is required");
    if (!text) return std::move(text.error());
    return tool_text(compression::decompress(*text));
}

}  // namespace vellomar::mcp::tools
