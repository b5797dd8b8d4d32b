// Delivers a sub-agent's answer (cleaned, cut into chunks under a header naming the agent) to the
// Telegram, Discord, LINE or Slack chat a delegation came from, through the service's sender and
// with the bot token it finds itself. Also parses the stored reply-channel text.
#pragma once

#include "core/tree.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vellomar::gateway::dispatch {

using Outcome = std::expected<void, std::string>;

struct ChatTarget {
    std::string channel_type;
    std::string channel_id;
    std::optional<std::string> thread_id;
};

// "<type>:<id>[:<thread>]"; "<type>:thread:<id>" names the thread as the channel.
std::expected<ChatTarget, std::string> parse_reply_channel(std::string_view text);
// Letters, numbers, "-", "." and "_" only; Telegram ids are signed 64-bit integers and Discord
// ids ASCII digits. Only a checked id is ever put into a request address.
Outcome validate_channel_id(std::string_view channel_type, std::string_view id);

std::string escape_markdown_v1(std::string_view text);
// Drops every line carrying a system marker and replaces home-directory paths by "[path]".
std::string sanitize_for_channel(std::string_view text);

// The parent's token (its own or up its reports_to chain), else the chain root's, else the
// global one of [channels] (the sealed key first); empty when there is none.
std::string resolve_forward_token(const std::filesystem::path& home, std::string_view parent,
                                  const std::optional<std::string>& chain_root, std::string_view channel_type,
                                  const core::tree::Node& config, std::string_view sealed_key, std::string_view plain_key);

// The pause between two chunks of one answer; tests shorten it.
void set_chunk_pause(std::chrono::milliseconds pause);

// `client` is the one the gateway hands down (DispatchDeps::chat_http); the command line and
// tests may leave it to a client of the call's own.
boost::asio::awaitable<Outcome> forward_to_channel(std::filesystem::path home, ChatTarget target, std::string answer,
                                                   std::string responder, std::string parent,
                                                   std::optional<std::string> chain_root, net::HttpClient client = net::HttpClient());

// An agent's own message to a chat (a proactive notification): the same transport and token
// chain, without the header.
boost::asio::awaitable<Outcome> send_agent_text(std::filesystem::path home, ChatTarget target, std::string text,
                                                std::string agent, net::HttpClient client = net::HttpClient());

}  // namespace vellomar::gateway::dispatch
