#include "mcp/tools/speech.hpp"

#include "core/base64.hpp"
#include "core/runtime.hpp"
#include "inference/tts.hpp"
#include "inference/whisper.hpp"
#include "mcp/context.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include <optional>

namespace vellomar::mcp::tools {

namespace {

namespace asio = boost::asio;

// What transcribe_api fails with when the answer carries no `text`: an answer, not a failure.
constexpr std::string_view NO_TEXT = "No text";

}  // namespace

ToolResult transcribe_audio(ToolContext& ctx, const ToolArgs& args) {
    auto encoded = args.require("audio_base64", "Missing required parameter: audio_base64", ToolArgs::Want::AnyText);
    if (!encoded) return std::move(encoded.error());
    if (encoded->size() > MAX_AUDIO_BASE64)
        return tool_error(fmt::format("Audio too large: {} bytes (max 25MB)", encoded->size() * 3 / 4));
    std::optional<std::string> language;
    if (auto given = args.text("language")) language.emplace(*given);
    auto audio = core::base64_decode(*encoded);
    if (!audio) return tool_error(fmt::format("Invalid base64: {}", audio.error()));

    auto transcript = ctx.mcp.runtime().block_on(
        inference::transcribe_api(std::string(audio->begin(), audio->end()), std::move(language)));
    if (!transcript) {
        if (transcript.error() == NO_TEXT) return tool_text(std::string(NO_TEXT));
        return tool_error(fmt::format("Transcription failed: {}", transcript.error()));
    }
    return tool_text(std::move(*transcript));
}

ToolResult synthesize_speech(ToolContext& ctx, const ToolArgs& args) {
    auto text = args.require("text", "Missing required parameter: text");
    if (!text) return std::move(text.error());
    // No voice, or an empty one, lets the provider choose by the text.
    std::optional<std::string> voice;
    if (auto given = args.non_empty_text("voice")) voice.emplace(*given);
    auto options = inference::edge_tts_options_from_env();
    if (!options) return tool_error(fmt::format("Speech synthesis failed: {}", options.error()));

    const inference::EdgeTtsProvider provider(std::move(*options));
    auto& rt = ctx.mcp.runtime();
    // On a strand: the provider's socket, timers and reads must not run on two io threads at once
    // when the runtime is the HTTP server's.
    auto audio = rt.block_on(asio::co_spawn(asio::make_strand(rt.io()),
                                            provider.synthesize(std::string(*text), std::move(voice)),
                                            asio::use_awaitable));
    if (!audio) return tool_error(fmt::format("Speech synthesis failed: {}", audio.error()));
    return tool_text(fmt::format("Audio synthesized ({} bytes). Base64 data:\n{}", audio->size(), core::base64_encode(*audio)));
}

}  // namespace vellomar::mcp::tools
