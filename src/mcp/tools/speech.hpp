// The speech tools: Base64 audio to text through the speech-to-text service, and text to MP3
// speech (answered as Base64) through the read-aloud provider the chat channels speak with.
#pragma once

#include "mcp/tool.hpp"

#include <cstddef>

namespace vellomar::mcp::tools {

// The longest `audio_base64` accepted (34 MiB of text); a longer one is refused undecoded.
inline constexpr std::size_t MAX_AUDIO_BASE64 = std::size_t{34} << 20;

ToolResult transcribe_audio(ToolContext& ctx, const ToolArgs& args);
ToolResult synthesize_speech(ToolContext& ctx, const ToolArgs& args);

}  // namespace vellomar::mcp::tools
