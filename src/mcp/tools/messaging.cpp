/*
 * Posts a text, photo or sticker to a chat service and turns the outcome into a tool answer. Both
 * paths look up the channel kind, get its token from the configuration, build a target, create a
 * sender for it and block on the runtime until the send finishes. Photo and sticker share
 * send_media, which is limited to kinds that take media references. A failure at any step ends the
 * call before the next one, so nothing is sent without a known channel and a non-empty token.
 */
#include "mcp/tools/messaging.hpp"

#include "core/config_file.hpp"
#include "core/runtime.hpp"
#include "gateway/channels/channel_kinds.hpp"
#include "gateway/channels/sender_factory.hpp"
#include "mcp/context.hpp"
#include "net/http.hpp"
#include "security/config_crypto.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <optional>

namespace vellomar::mcp::tools {

namespace {

using gateway::channels::ChannelKind;
using nlohmann::json;

// The service a tool call names in `channel`, when the tools post to it.
const ChannelKind* chat_channel(std::string_view name) {
    // Gives null for a name that is unknown or not open to the messaging tools, so callers must
    // test it before use.
    return gateway::channels::channel_kind(name, gateway::channels::FOR_MESSAGING_TOOLS);
}

// 404 gives "404 Not Found"; a code without a known phrase gives the digits alone.
std::string status_text(int status) {
    const auto reason = net::reason_phrase(status);
    return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

// A refusal names the service's status; a send that got no answer, the client's words (or those of
// the refused service address), after `lead`.
std::string failure_text(std::string_view lead, const gateway::channels::ChannelSendError& error) {
    // A status of 0 means that no HTTP answer arrived. Any other status wins over the error's own
    // words, and lead is then not used.
    if (error.status != 0) return fmt::format("Error: API returned {}", status_text(error.status));
    return fmt::format("{}{}", lead, error.transport.empty() ? error.message : error.transport);
}

// The configured token of a channel, or the not-configured answer.
std::expected<std::string, ToolResult> token_of(const ChannelKind& c, const core::tree::Node& config,
                                                const std::filesystem::path& home) {
    // An absent token, an empty one and a configuration of the wrong shape all arrive here as an
    // empty string, so one answer covers them. It names the plain key, not the sealed one.
    auto token = decrypt_channel_token(config, c.sealed_key, c.plain_key, home);
    if (token.empty()) return std::unexpected(tool_error(fmt::format("Error: {} not configured", c.plain_key)));
    return token;
}

ToolResult send_media(ToolContext& ctx, const ToolArgs& args, std::string_view kind) {
    const auto channel = args.text("channel").value_or("");
    const auto chat_id = args.text("chat_id").value_or("");
    // The first of these keys present names the media; when its value is no text, a later key
    // is not tried.
    std::string_view reference;
    for (auto key : {"url_or_path", "url", "sticker_id", "file_id"}) {
        if (!args.get(key)) continue;
        reference = args.text(key).value_or("");
        break;
    }
    if (chat_id.empty() || reference.empty())
        return tool_error(fmt::format("Error: chat_id and url/sticker_id are required for {}", kind));

    // The result is not tested here: if it holds no usable channels table, the token lookup comes
    // back empty and the call ends as not configured.
    const auto config = core::read_config_file(ctx.home());
    const auto* c = chat_channel(channel);
    // An unknown channel and a known one without media references get the same answer.
    if (!c || !c->media_references)
        return tool_error(fmt::format("Channel '{}' does not support {} yet", channel, kind));
    auto token = token_of(*c, config, ctx.home());
    if (!token) return std::move(token.error());

    gateway::channels::ChannelTarget target{std::string(c->type), std::string(chat_id), std::move(*token), std::nullopt};
    const auto sender = gateway::channels::create_sender(target, ctx.mcp.http());
    // Anything but "photo" counts as a sticker, so a third kind would need its own branch here.
    const auto media = kind == "photo" ? gateway::channels::MediaKind::Photo : gateway::channels::MediaKind::Sticker;
    auto sent = ctx.mcp.runtime().block_on(sender->send_media_reference(media, std::string(reference)));
    if (!sent) return tool_error(failure_text("Error: ", sent.error()));
    return tool_text(fmt::format("{} sent. Status: {}", kind, status_text(*sent)));
}

}  // namespace

std::string decrypt_channel_token(const core::tree::Node& config, std::string_view sealed_key,
                                  std::string_view plain_key, const std::filesystem::path& home) {
    // The shape is checked at each level before its entries are read, so a malformed configuration
    // gives an empty token, not an error.
    if (config.kind != core::tree::Node::Kind::Table) return {};
    const core::tree::Node* channels = nullptr;
    for (const auto& e : config.entries)
        if (e.key == "channels") channels = &e.value;
    if (!channels || channels->kind != core::tree::Node::Kind::Table) return {};
    // Returns a pointer into the config tree, valid only while config lives. A key whose value is
    // not a string is passed over as if it were absent.
    auto text_of = [&](std::string_view key) -> const std::string* {
        for (const auto& e : channels->entries)
            if (e.key == key && e.value.kind == core::tree::Node::Kind::String) return &e.value.text;
        return nullptr;
    };
    // The sealed key is tried first. Once it opens, its value is final even when empty: the plain
    // key is read only if the sealed one is absent or does not open.
    if (const auto* sealed = text_of(sealed_key))
        if (auto opened = security::decrypt_value_silently(*sealed, home)) return std::move(*opened);
    if (const auto* plain = text_of(plain_key); plain && !plain->empty()) return *plain;
    return {};
}

ToolResult send_message(ToolContext& ctx, const ToolArgs& args) {
    const auto channel = args.text("channel").value_or("");
    const auto chat_id = args.text("chat_id").value_or("");
    const auto text = args.text("text").value_or("");
    if (channel.empty() || chat_id.empty() || text.empty())
        return tool_error("Error: channel, chat_id, and text are required");
    // Unlike the media path, this one tests the load, so an unreadable file gets its own message.
    // It is also reported before an unknown channel would be.
    const auto config = core::load_config_file(ctx.home());
    if (!config) return tool_error("Error: could not read config.toml");
    const auto* c = chat_channel(channel);
    if (!c) return tool_error(fmt::format("Unknown channel: {}", channel));
    auto token = token_of(*c, *config, ctx.home());
    if (!token) return std::move(token.error());

    gateway::channels::ChannelTarget target{std::string(c->type), std::string(chat_id), std::move(*token), std::nullopt};
    // Markdown is switched off for this target, so characters such as * and _ in the caller's text
    // are not meant as formatting.
    target.markdown = false;
    const auto sender = gateway::channels::create_sender(target, ctx.mcp.http());
    auto sent = ctx.mcp.runtime().block_on(sender->send_text(std::string(text)));
    if (!sent) return tool_error(failure_text(fmt::format("Error sending {} message: ", c->label), sent.error()));
    return tool_text("Message sent successfully.");
}

// The word passed here both selects the media kind and appears in the answers, so it must match
// the comparison in send_media.
ToolResult send_photo(ToolContext& ctx, const ToolArgs& args) { return send_media(ctx, args, "photo"); }
ToolResult send_sticker(ToolContext& ctx, const ToolArgs& args) { return send_media(ctx, args, "sticker"); }

}  // namespace vellomar::mcp::tools
