// The chat posting tools: a text, a picture or a sticker sent straight to Telegram, Discord or
// LINE with the bot tokens of config.toml's [channels], outside the reply pipeline, so they work
// whether or not a gateway runs. Only a post the service accepted reads as sent.
#pragma once

#include "core/tree.hpp"
#include "mcp/tool.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace vellomar::mcp::tools {

// The bot token of [channels]: the sealed key opened with <home>/.keyfile when it opens, else a
// non-empty plain key, else empty. A sealed value that does not open falls back quietly.
std::string decrypt_channel_token(const core::tree::Node& config, std::string_view sealed_key,
                                  std::string_view plain_key, const std::filesystem::path& home);

ToolResult send_message(ToolContext& ctx, const ToolArgs& args);
ToolResult send_photo(ToolContext& ctx, const ToolArgs& args);
ToolResult send_sticker(ToolContext& ctx, const ToolArgs& args);

}  // namespace vellomar::mcp::tools
